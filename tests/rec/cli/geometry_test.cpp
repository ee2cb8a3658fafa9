// SPDX-License-Identifier: GPL-2.0-or-later
// The output-size arithmetic and the reading of `--rect`.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "rec/target.h"
#include "support/case_name.h"

namespace {

using dovrin::platform::Rect;
using dovrin::rec::even;
using dovrin::rec::fit;
using dovrin::rec::parseRect;

// Tables of inputs with worked results pin down how a source size becomes an output size and how
// comma-separated text becomes a rectangle. Each row is a struct that googletest hands to one
// parameterised body through GetParam(), so a new case is a new row and no new code. The rows for
// fit build on the truncation, the even sides and the floor of 16 that the rows for even check one
// value at a time. The locale test stands apart, since it changes process-wide state and has to
// put it back.
struct FitCase {
  const char* name;
  double w, h;
  std::int64_t maxSide;
  std::int64_t pw, ph;
};

class Fit : public testing::TestWithParam<FitCase> {};

// Catches arithmetic that rounds differently from w × (maxSide / m) in doubles.
TEST_P(Fit, GivesTheWorkedSizes) {
  const auto& c = GetParam();
  const auto [pw, ph] = fit(c.w, c.h, c.maxSide);
  EXPECT_EQ(pw, c.pw);
  EXPECT_EQ(ph, c.ph);
}

// In justBelowInDoubles, 2940 × (1920 / 2940) lands just under 1920, so it truncates to 1919 and
// then drops to the even 1918; 1912 becomes about 1248.65 and gives 1248. In tall, 10 × 0.384 =
// 3.84 is lifted to 16, so the aspect ratio gives way to the floor. Sizes within the limit are not
// enlarged, and a NaN width must leave the height of 100 as it is.
INSTANTIATE_TEST_SUITE_P(Cases, Fit,
                         testing::Values(FitCase{"retina", 2880, 1800, 1920, 1920, 1200},
                                         FitCase{"justBelowInDoubles", 2940, 1912, 1920, 1918, 1248},
                                         FitCase{"fractions", 1001.0, 600.5, 1920, 1000, 600},
                                         FitCase{"small", 20, 20, 1920, 20, 20}, FitCase{"zero", 0, 0, 1920, 16, 16},
                                         FitCase{"tall", 10, 5000, 1920, 16, 1920},
                                         FitCase{"squareMaxSide320", 3000, 3000, 320, 320, 320},
                                         FitCase{"retinaLargeMaxSide", 2880, 1800, 4000, 2880, 1800},
                                         FitCase{"equalSidesUseHeight", 1921, 1921, 1920, 1920, 1920},
                                         FitCase{"odd", 1279, 719, 1920, 1278, 718},
                                         FitCase{"notANumber", std::nan(""), 100, 1920, 16, 100},
                                         FitCase{"hugeMaxSide", 1e300, 10, INT64_MAX, 9223372036854775806, 16}),
                         dovrin::test::CaseName{});

struct EvenCase {
  const char* name;
  double x;
  // Even and no less than 16 in every row, whatever the sign or size of x.
  std::int64_t expected;
};

class Even : public testing::TestWithParam<EvenCase> {};

// Catches rounding instead of truncation, a wrong floor of 16, and undefined
// conversions of values an integer cannot hold.
TEST_P(Even, TruncatesClearsAndFloors) {
  EXPECT_EQ(even(GetParam().x), GetParam().expected);
}

// 1919.9999999999998 tells truncation from rounding: truncated it is 1919 and then 1918, rounded
// it would be 1920. Infinity and 2^63 do not fit an int64, so they end at INT64_MAX with its
// lowest bit cleared, 9223372036854775806.
INSTANTIATE_TEST_SUITE_P(
    Cases, Even,
    testing::Values(EvenCase{"even", 1920, 1920}, EvenCase{"odd", 1919, 1918},
                    EvenCase{"fractionTruncated", 1919.9999999999998, 1918}, EvenCase{"seventeen", 17, 16},
                    EvenCase{"eighteen", 18, 18}, EvenCase{"sixteenAndAHalf", 16.5, 16}, EvenCase{"zero", 0, 16},
                    EvenCase{"negative", -40, 16}, EvenCase{"negativeOdd", -3.5, 16},
                    EvenCase{"notANumber", std::nan(""), 16},
                    EvenCase{"infinity", std::numeric_limits<double>::infinity(), 9223372036854775806},
                    EvenCase{"minusInfinity", -std::numeric_limits<double>::infinity(), 16},
                    EvenCase{"twoToThe63", 9223372036854775808.0, 9223372036854775806}),
    dovrin::test::CaseName{});

struct RectCase {
  const char* name;
  const char* text;
  // nullopt means the text must be refused as a whole.
  std::optional<Rect> expected;
};

class RectOption : public testing::TestWithParam<RectCase> {};

// Catches a reader that keeps empty or unreadable pieces, reads a prefix of a
// piece, follows the locale, or passes numbers that have no integer size.
TEST_P(RectOption, ReadsExactlyFourNumbers) {
  const auto& c = GetParam();
  const auto r = parseRect(c.text);
  // Has to be fatal: if only one side held a value, the comparisons below would read an empty
  // optional.
  ASSERT_EQ(r.has_value(), c.expected.has_value());
  if (!r) return;
  // Exact comparison works because the fractions in the table, such as 10.5 and 20.25, have exact
  // binary forms.
  EXPECT_EQ(r->x, c.expected->x);
  EXPECT_EQ(r->y, c.expected->y);
  EXPECT_EQ(r->width, c.expected->width);
  EXPECT_EQ(r->height, c.expected->height);
}

// Unreadable pieces are dropped first and the rest counted: "a,100,100,800,600" still leaves four
// numbers, but "0,0,800px,600" loses a whole piece and leaves three.
INSTANTIATE_TEST_SUITE_P(
    Cases, RectOption,
    testing::Values(
        RectCase{"plain", "-1800,100,800,600", Rect{-1800, 100, 800, 600}},
        RectCase{"fractions", "10.5,20.25,300.75,200", Rect{10.5, 20.25, 300.75, 200}},
        RectCase{"unreadablePieceDropped", "a,100,100,800,600", Rect{100, 100, 800, 600}},
        RectCase{"emptyPieceDropped", "100,,100,800,600", Rect{100, 100, 800, 600}},
        RectCase{"outerCommas", ",1,2,3,4,", Rect{1, 2, 3, 4}}, RectCase{"fiveNumbers", "0,0,800,600,5", std::nullopt},
        RectCase{"threeNumbers", "0,0,800", std::nullopt}, RectCase{"zeroSize", "0,0,0,0", Rect{0, 0, 0, 0}},
        RectCase{"trailingGarbage", "0,0,800px,600", std::nullopt},
        RectCase{"decimalComma", "0;0;800;600", std::nullopt},
        RectCase{"exponent", "1e2,0,8e2,6e2", Rect{100, 0, 800, 600}},
        RectCase{"infinity", "0,0,inf,600", std::nullopt}, RectCase{"notANumber", "nan,0,800,600", std::nullopt},
        RectCase{"overflowsDouble", "0,0,1e999,600", std::nullopt}, RectCase{"empty", "", std::nullopt}),
    dovrin::test::CaseName{});

// A decimal comma locale must not change how a point is read.
TEST(RectOptionLocale, IgnoresTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the string that the query returned.
  const std::string saved = previous ? previous : "C";
  // The second locale is tried only if the first is missing. A failed setlocale changes nothing,
  // so the skip has nothing to restore.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "tr_TR.UTF-8"))
    GTEST_SKIP() << "no locale with a decimal comma is installed";
  const auto r = parseRect("0.5,0,800,600");
  // Restored before the assertion, because a failing ASSERT_TRUE returns at once and would leave
  // the comma locale to later tests.
  std::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x, 0.5);
}

}  // namespace
