// SPDX-License-Identifier: GPL-2.0-or-later
// The command line's integer grammar, option lookup and the recording settings.
#include "rec/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/integers.h"
#include "support/case_name.h"

namespace {

using dovrin::platform::parseInt32;
using dovrin::platform::parseInt64;
using dovrin::platform::parseUint32;
using dovrin::rec::Args;
using dovrin::rec::opt;
using dovrin::rec::readSettings;

// Three layers of command-line reading are checked from the bottom up: text to integer, option
// name to value, and whole argument list to recording settings. The integer rows run one text
// through three parsers, so the types' differing ranges show side by side. The lookup rows fix
// which argument counts as an option's value. The settings rows then show what becomes of a value
// that is missing, unreadable or out of range, which is where the first two layers meet.
struct IntegerCase {
  const char* name;
  // A std::string rather than a C string, so that a row can carry a NUL byte in the middle.
  std::string text;
  std::optional<std::int64_t> int64;
  std::optional<std::int32_t> int32;
  // Unsigned, yet a minus sign is not refused as such: "-0" and "-000" read as 0, while "-5" gives
  // nullopt.
  std::optional<std::uint32_t> uint32;
};

class IntegerGrammar : public testing::TestWithParam<IntegerCase> {};

// Catches a grammar that lets through blanks, prefixes or out-of-range values,
// or refuses the extremes of a type.
TEST_P(IntegerGrammar, ReadsEachType) {
  const auto& c = GetParam();
  // Comparing optionals checks presence and value together, so a refused text cannot pass as a
  // parsed 0.
  EXPECT_EQ(parseInt64(c.text), c.int64);
  EXPECT_EQ(parseInt32(c.text), c.int32);
  EXPECT_EQ(parseUint32(c.text), c.uint32);
}

constexpr auto none = std::nullopt;

// Out-of-range values are refused, not clamped or wrapped: 2147483648 is one too many for int32
// but fits the other two types. The long run of zeros before a 1 rules out a limit on the number
// of characters. In nulInside, "\000" is one octal escape followed by the digit 2, so the three
// bytes are '1', NUL, '2'; the explicit length 3 keeps the constructor from stopping at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntegerGrammar,
    testing::Values(IntegerCase{"plain", "42", 42, 42, 42u}, IntegerCase{"zero", "0", 0, 0, 0u},
                    IntegerCase{"plusSign", "+12", 12, 12, 12u}, IntegerCase{"minus", "-5", -5, -5, none},
                    IntegerCase{"minusZero", "-0", 0, 0, 0u}, IntegerCase{"minusZeros", "-000", 0, 0, 0u},
                    IntegerCase{"plusZero", "+0", 0, 0, 0u}, IntegerCase{"leadingZeros", "007", 7, 7, 7u},
                    IntegerCase{"manyLeadingZeros", "0000000000000000000000000001", 1, 1, 1u},
                    IntegerCase{"empty", "", none, none, none}, IntegerCase{"signAlone", "-", none, none, none},
                    IntegerCase{"plusAlone", "+", none, none, none}, IntegerCase{"twoSigns", "+-1", none, none, none},
                    IntegerCase{"doubleMinus", "--1", none, none, none},
                    IntegerCase{"leadingBlank", " 5", none, none, none},
                    IntegerCase{"trailingBlank", "5 ", none, none, none},
                    IntegerCase{"innerBlank", "1 2", none, none, none},
                    IntegerCase{"fraction", "5.0", none, none, none}, IntegerCase{"hex", "0x10", none, none, none},
                    IntegerCase{"letters", "abc", none, none, none}, IntegerCase{"exponent", "1e3", none, none, none},
                    IntegerCase{"trailingLetter", "12a", none, none, none},
                    IntegerCase{"arabicIndicDigit", "\xd9\xa3", none, none, none},
                    IntegerCase{"nulInside", std::string("1\0002", 3), none, none, none},
                    IntegerCase{"int32Max", "2147483647", 2147483647, 2147483647, 2147483647u},
                    IntegerCase{"int32MaxPlusOne", "2147483648", 2147483648, none, 2147483648u},
                    IntegerCase{"int32Min", "-2147483648", -2147483648LL, INT32_MIN, none},
                    IntegerCase{"int32MinMinusOne", "-2147483649", -2147483649LL, none, none},
                    IntegerCase{"uint32Max", "4294967295", 4294967295LL, none, 4294967295u},
                    IntegerCase{"uint32MaxPlusOne", "4294967296", 4294967296LL, none, none},
                    IntegerCase{"int64Max", "9223372036854775807", INT64_MAX, none, none},
                    IntegerCase{"int64MaxPlusOne", "9223372036854775808", none, none, none},
                    IntegerCase{"int64Min", "-9223372036854775808", INT64_MIN, none, none},
                    IntegerCase{"int64MinMinusOne", "-9223372036854775809", none, none, none},
                    IntegerCase{"uint64Max", "18446744073709551615", none, none, none},
                    IntegerCase{"wayTooLong", "99999999999999999999999999", none, none, none}),
    dovrin::test::CaseName{});

struct OptCase {
  const char* name;
  // The full argument list, with the program path at index 0.
  Args args;
  const char* option;
  // An empty string and nullopt differ here: "" is a value that was given, nullopt means the
  // option is absent or has nothing after it.
  std::optional<std::string> expected;
};

class OptionLookup : public testing::TestWithParam<OptCase> {};

// Catches a lookup that skips the command word, takes a later occurrence,
// refuses option-like values or reads past the end.
TEST_P(OptionLookup, FindsTheValue) {
  const auto& c = GetParam();
  EXPECT_EQ(opt(c.args, c.option), c.expected);
}

// The argument right after the first exact match is the value, whatever it looks like. In
// lastAfterFirst the match is at index 1, so the second "--fps" at index 2 is its value and not
// another option. The search starts at index 0, which is why programPathTakesPart finds "x.mp4".
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionLookup,
    testing::Values(OptCase{"present", {"rec", "record", "--out", "a.mp4"}, "--out", "a.mp4"},
                    OptCase{"absent", {"rec", "record", "--out", "a.mp4"}, "--fps", std::nullopt},
                    OptCase{"last", {"rec", "record", "--out"}, "--out", std::nullopt},
                    OptCase{"firstWins", {"rec", "record", "--fps", "10", "--fps", "20"}, "--fps", "10"},
                    OptCase{"lastAfterFirst", {"rec", "--fps", "--fps"}, "--fps", "--fps"},
                    OptCase{"firstIsLastHidesLater", {"rec", "x", "--fps"}, "--fps", std::nullopt},
                    OptCase{"optionAsValue", {"rec", "record", "--out", "--fps", "5"}, "--out", "--fps"},
                    OptCase{"emptyValue", {"rec", "record", "--out", ""}, "--out", ""},
                    OptCase{"caseSensitive", {"rec", "record", "--OUT", "a"}, "--out", std::nullopt},
                    OptCase{"noPrefixMatch", {"rec", "record", "--output", "a"}, "--out", std::nullopt},
                    OptCase{"programPathTakesPart", {"--out", "x.mp4", "record"}, "--out", "x.mp4"},
                    OptCase{"commandWordTakesPart", {"rec", "--out", "x.mp4"}, "--out", "x.mp4"}),
    dovrin::test::CaseName{});

struct SettingsCase {
  const char* name;
  // Only the arguments under test; the test body puts a fixed command line in front of them.
  Args extra;
  std::int64_t fps, maxSide;
  bool cursor;
  // -1 is expected both when no pid is given and when the given one cannot be read as an int32.
  std::int32_t excludePid;
};

class RecordingSettings : public testing::TestWithParam<SettingsCase> {};

// Catches clamps and fallbacks that differ from the option table.
TEST_P(RecordingSettings, ClampAndFallBack) {
  const auto& c = GetParam();
  Args args{"dovrin-rec", "record", "--out", "a.mp4"};
  // Appended at the end, so in cursorLast "--cursor" is the final argument and has no value to
  // read.
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const auto s = readSettings(args);
  EXPECT_EQ(s.fps, c.fps);
  EXPECT_EQ(s.maxSide, c.maxSide);
  EXPECT_EQ(s.cursor, c.cursor);
  EXPECT_EQ(s.excludePid, c.excludePid);
}

// Readable numbers are clamped, unreadable ones fall back to the default. For fps,
// 9223372036854775807 still parses and is cut to 60, but one more overflows int64 and gives 30. A
// max side of 100 is raised to 320, while 8000 passes unchanged. The cursor is turned off by the
// exact text "0" and stays on for "00" and "false". A pid of 4294967296 must give -1; keeping just
// its low 32 bits would turn it into 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingSettings,
    testing::Values(SettingsCase{"defaults", {}, 30, 1920, true, -1},
                    SettingsCase{"fpsZero", {"--fps", "0"}, 1, 1920, true, -1},
                    SettingsCase{"fpsNegative", {"--fps", "-7"}, 1, 1920, true, -1},
                    SettingsCase{"fpsHigh", {"--fps", "100"}, 60, 1920, true, -1},
                    SettingsCase{"fpsHuge", {"--fps", "9223372036854775807"}, 60, 1920, true, -1},
                    SettingsCase{"fpsOverflow", {"--fps", "9223372036854775808"}, 30, 1920, true, -1},
                    SettingsCase{"fpsWord", {"--fps", "abc"}, 30, 1920, true, -1},
                    SettingsCase{"fpsFraction", {"--fps", "5.0"}, 30, 1920, true, -1},
                    SettingsCase{"fpsBlank", {"--fps", " 5"}, 30, 1920, true, -1},
                    SettingsCase{"fpsPlus", {"--fps", "+12"}, 12, 1920, true, -1},
                    SettingsCase{"fpsTwice", {"--fps", "10", "--fps", "20"}, 10, 1920, true, -1},
                    SettingsCase{"maxSideLow", {"--max-side", "100"}, 30, 320, true, -1},
                    SettingsCase{"maxSideHigh", {"--max-side", "8000"}, 30, 8000, true, -1},
                    SettingsCase{"maxSideWord", {"--max-side", "x"}, 30, 1920, true, -1},
                    SettingsCase{"cursorZero", {"--cursor", "0"}, 30, 1920, false, -1},
                    SettingsCase{"cursorFalse", {"--cursor", "false"}, 30, 1920, true, -1},
                    SettingsCase{"cursorDoubleZero", {"--cursor", "00"}, 30, 1920, true, -1},
                    SettingsCase{"cursorLast", {"--cursor"}, 30, 1920, true, -1},
                    SettingsCase{"excludePid", {"--exclude-pid", "1234"}, 30, 1920, true, 1234},
                    SettingsCase{"excludePidTooBig", {"--exclude-pid", "4294967296"}, 30, 1920, true, -1},
                    SettingsCase{"excludePidWord", {"--exclude-pid", "me"}, 30, 1920, true, -1},
                    SettingsCase{
                        "anyOrder", {"--cursor", "0", "--max-side", "640", "--fps", "24"}, 24, 640, false, -1}),
    dovrin::test::CaseName{});

}  // namespace
