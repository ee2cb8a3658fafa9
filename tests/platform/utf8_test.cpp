// SPDX-License-Identifier: GPL-2.0-or-later
// Strict UTF-8 decoding and U+FFFD repair shared by titles, card names, the
// camera listing and the control channel.
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/case_name.h"

namespace dovrin::platform {
namespace {

struct DecodeCase {
  const char* name;
  std::string input;
  bool valid;
  char32_t scalar;  // U+FFFD for malformed input
  std::size_t length;
};

class DecodeUtf8 : public ::testing::TestWithParam<DecodeCase> {};

// Catches lax decoding (overlongs, surrogates, values past U+10FFFF, cut-off
// sequences accepted), off-by-one range limits, and a malformed length other
// than the maximal subpart.
TEST_P(DecodeUtf8, TakesOneScalarOrTheMaximalSubpart) {
  const auto& c = GetParam();
  const Utf8Step step = decodeUtf8(c.input);
  EXPECT_EQ(step.valid, c.valid);
  EXPECT_EQ(static_cast<std::uint32_t>(step.scalar), static_cast<std::uint32_t>(c.scalar));
  EXPECT_EQ(step.length, c.length);
}

constexpr char32_t kR = kReplacementCharacter;

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeUtf8,
    ::testing::Values(DecodeCase{"empty", "", false, kR, 0}, DecodeCase{"nul", std::string(1, '\0'), true, 0, 1},
                      DecodeCase{"delete", "\x7F", true, 0x7F, 1}, DecodeCase{"twoByteMin", "\xC2\x80", true, 0x80, 2},
                      DecodeCase{"twoByteMax", "\xDF\xBF", true, 0x7FF, 2},
                      DecodeCase{"threeByteMin", "\xE0\xA0\x80", true, 0x800, 3},
                      DecodeCase{"beforeSurrogates", "\xED\x9F\xBF", true, 0xD7FF, 3},
                      DecodeCase{"afterSurrogates", "\xEE\x80\x80", true, 0xE000, 3},
                      DecodeCase{"threeByteMax", "\xEF\xBF\xBF", true, 0xFFFF, 3},
                      DecodeCase{"fourByteMin", "\xF0\x90\x80\x80", true, 0x10000, 4},
                      DecodeCase{"scalarMax", "\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},
                      DecodeCase{"onlyTheFirstScalar", "\xC3\xA7x", true, 0xE7, 2},
                      DecodeCase{"loneContinuation", "\x80x", false, kR, 1},
                      DecodeCase{"overlongC0", "\xC0\xAF", false, kR, 1},
                      DecodeCase{"overlongC1", "\xC1\xBF", false, kR, 1},
                      DecodeCase{"overlongThreeByte", "\xE0\x9F\xBF", false, kR, 1},
                      DecodeCase{"overlongFourByte", "\xF0\x8F\xBF\xBF", false, kR, 1},
                      DecodeCase{"highSurrogate", "\xED\xA0\x80", false, kR, 1},
                      DecodeCase{"lowSurrogate", "\xED\xBF\xBF", false, kR, 1},
                      DecodeCase{"aboveMax", "\xF4\x90\x80\x80", false, kR, 1},
                      DecodeCase{"leadF5", "\xF5\x80\x80\x80", false, kR, 1},
                      DecodeCase{"byteFF", "\xFF", false, kR, 1}, DecodeCase{"truncatedTwoByte", "\xC3", false, kR, 1},
                      DecodeCase{"truncatedThreeByte", "\xE2\x9C", false, kR, 2},
                      DecodeCase{"truncatedFourByte", "\xF0\x9F\x8E", false, kR, 3},
                      DecodeCase{"interruptedByAscii", "\xE2\x9Cx", false, kR, 2},
                      DecodeCase{"interruptedByLead", "\xF0\x9F\xC3\xA7", false, kR, 2}),
    dovrin::test::CaseName{});

std::string encoded(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Catches a scalar decoded to the wrong value or refused, and an encoded
// surrogate let through, anywhere in the code space.
TEST(DecodeUtf8Range, EveryScalarRoundTripsAndEverySurrogateIsRefused) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const std::string bytes = encoded(c);
    const Utf8Step step = decodeUtf8(bytes);
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    if (step.valid == surrogate || (step.valid && (step.scalar != c || step.length != bytes.size()))) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(c);
      return;
    }
  }
}

struct SanitizeCase {
  const char* name;
  std::string input;
  std::string expected;
};

class SanitizedUtf8 : public ::testing::TestWithParam<SanitizeCase> {};

// Catches text that would make a JSON line unwritable: every malformed
// sequence must become one U+FFFD and every good one must pass untouched.
TEST_P(SanitizedUtf8, ReplacesOnlyMalformedSequences) {
  EXPECT_EQ(sanitizedUtf8(GetParam().input), GetParam().expected);
}

const std::string kRBytes(kReplacementUtf8);

INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizedUtf8,
    ::testing::Values(SanitizeCase{"empty", "", ""}, SanitizeCase{"ascii", "plain title", "plain title"},
                      SanitizeCase{"nulKept", std::string("a\0b", 3), std::string("a\0b", 3)},
                      SanitizeCase{"multibyte", "\xC5\xBB\xC3\xB3\xC5\x82w \xE2\x9C\x93 \xF0\x9F\x8E\xA5",
                                   "\xC5\xBB\xC3\xB3\xC5\x82w \xE2\x9C\x93 \xF0\x9F\x8E\xA5"},
                      SanitizeCase{"strayBytes", "bad\xFF\xFEname", "bad" + kRBytes + kRBytes + "name"},
                      SanitizeCase{"overlong", "\xC0\xAF", kRBytes + kRBytes},
                      SanitizeCase{"surrogate", "\xED\xA0\x80", kRBytes + kRBytes + kRBytes},
                      SanitizeCase{"aboveMax", "\xF4\x90\x80\x80", kRBytes + kRBytes + kRBytes + kRBytes},
                      SanitizeCase{"truncatedAtEnd", "ab\xE2\x9C", "ab" + kRBytes},
                      SanitizeCase{"loneContinuation", "\x80x", kRBytes + "x"},
                      SanitizeCase{"validThenStrayByte", "Kamera \xC3\xA7\xFF", "Kamera \xC3\xA7" + kRBytes},
                      SanitizeCase{"strayThenCutOff", "a\xFF\xC3", "a" + kRBytes + kRBytes},
                      // The example of maximal subparts in the Unicode standard (table 3-8).
                      SanitizeCase{"unicodeExample", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                                   "a" + kRBytes + kRBytes + kRBytes + "b" + kRBytes + "c" + kRBytes + kRBytes + "d"}),
    dovrin::test::CaseName{});

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const Utf8Step step = decodeUtf8(text);
    if (!step.valid) return false;
    text.remove_prefix(step.length);
  }
  return true;
}

// Catches a repair that leaves malformed bytes behind or alters valid text,
// over every text of up to two bytes and over three- and four-byte texts made
// of the lead bytes and the bytes at the edges of the well-formed ranges.
TEST(SanitizedUtf8Output, IsAlwaysValidAndLeavesValidTextAlone) {
  const auto check = [](const std::string& text) {
    const std::string out = sanitizedUtf8(text);
    if (!isValidUtf8(out) || (isValidUtf8(text) && out != text) || sanitizedUtf8(out) != out) {
      ADD_FAILURE() << "for " << ::testing::PrintToString(text);
      return false;
    }
    return true;
  };
  const auto chr = [](int b) { return static_cast<char>(b); };
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b)
      if (!check({chr(a), chr(b)})) return;
  const int leads[] = {0x41, 0x80, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED,
                       0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  const int edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE2, 0xF0};
  for (const int a : leads)
    for (const int b : edges)
      for (const int c : edges) {
        if (!check({chr(a), chr(b), chr(c)})) return;
        for (const int d : edges)
          if (!check({chr(a), chr(b), chr(c), chr(d)})) return;
      }
}

}  // namespace
}  // namespace dovrin::platform
