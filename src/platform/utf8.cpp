// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/utf8.h"

#include <cstdint>

namespace dovrin::platform {
namespace {

// A lead byte's sequence length and the range its second byte must fall in;
// the narrowed ranges are what rule out overlongs, surrogates and values above
// U+10FFFF (the table of well-formed byte sequences in the Unicode standard).
struct Lead {
  std::size_t length = 0;  // 0: the byte starts no sequence
  std::uint8_t low = 0x80, high = 0xBF;
  char32_t bits = 0;
};

Lead leadOf(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0, b};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF, b & 0x1Fu};
  if (b == 0xE0) return {3, 0xA0, 0xBF, b & 0x0Fu};
  if (b == 0xED) return {3, 0x80, 0x9F, b & 0x0Fu};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF, b & 0x0Fu};
  if (b == 0xF0) return {4, 0x90, 0xBF, b & 0x07u};
  if (b == 0xF4) return {4, 0x80, 0x8F, b & 0x07u};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF, b & 0x07u};
  return {};
}

}  // namespace

Utf8Step decodeUtf8(std::string_view text) {
  if (text.empty()) return {};
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const Lead lead = leadOf(byte(0));
  if (lead.length == 0) return {false, kReplacementCharacter, 1};
  char32_t value = lead.bits;
  for (std::size_t k = 1; k < lead.length; ++k) {
    const std::uint8_t low = k == 1 ? lead.low : 0x80, high = k == 1 ? lead.high : 0xBF;
    if (k >= text.size() || byte(k) < low || byte(k) > high) return {false, kReplacementCharacter, k};
    value = (value << 6) | (byte(k) & 0x3Fu);
  }
  return {true, value, lead.length};
}

std::string sanitizedUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Step step = decodeUtf8(text);
    out.append(step.valid ? text.substr(0, step.length) : kReplacementUtf8);
    text.remove_prefix(step.length);
  }
  return out;
}

}  // namespace dovrin::platform
