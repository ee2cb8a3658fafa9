#include "platform/linux/x11/text.h"

#include <gtest/gtest.h>

namespace dovrin::platform::x11 {
namespace {

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

class SanitizedUtf8 : public ::testing::TestWithParam<TextCase> {};

// Catches titles that would make a listing line unwritable: every malformed
// sequence must become U+FFFD and every good one must pass untouched.
TEST_P(SanitizedUtf8, ReplacesOnlyMalformedBytes) {
  EXPECT_EQ(sanitizedUtf8(GetParam().input), GetParam().expected);
}

const std::string kR = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizedUtf8,
    ::testing::Values(TextCase{"ascii", "plain title", "plain title"},
                      TextCase{"multibyte", "\xC5\xBB\xC3\xB3\xC5\x82w \xE2\x9C\x93 \xF0\x9F\x8E\xA5", "\xC5\xBB\xC3\xB3\xC5\x82w \xE2\x9C\x93 \xF0\x9F\x8E\xA5"},
                      TextCase{"stray_bytes", "bad\xFF\xFEname", "bad" + kR + kR + "name"},
                      TextCase{"overlong", "\xC0\xAF", kR + kR},
                      TextCase{"surrogate", "\xED\xA0\x80", kR + kR + kR},
                      TextCase{"above_max", "\xF4\x90\x80\x80", kR + kR + kR + kR},
                      TextCase{"truncated_at_end", "ab\xE2\x9C", "ab" + kR + kR},
                      TextCase{"lone_continuation", "\x80x", kR + "x"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Catches Latin-1 titles passed through as if they were UTF-8.
TEST(Latin1ToUtf8, WidensHighBytes) {
  EXPECT_EQ(latin1ToUtf8("caf\xE9 \xFF\xA0"), "caf\xC3\xA9 \xC3\xBF\xC2\xA0");
  EXPECT_EQ(latin1ToUtf8("ascii"), "ascii");
}

}  // namespace
}  // namespace dovrin::platform::x11
