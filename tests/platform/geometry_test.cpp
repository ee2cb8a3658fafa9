// SPDX-License-Identifier: GPL-2.0-or-later
// Rectangle helpers shared by the listing and the target choice.
#include <gtest/gtest.h>

#include "platform/screen.h"
#include "support/case_name.h"

using dovrin::platform::Rect;
using dovrin::platform::rectsIntersect;

namespace {

// One pair of rectangles, each written as {x, y, width, height}.
struct IntersectCase {
  const char* name;
  Rect a, b;
  bool expected;
};

class RectsIntersect : public testing::TestWithParam<IntersectCase> {};

TEST_P(RectsIntersect, Answers) {
  const auto& c = GetParam();
  EXPECT_EQ(rectsIntersect(c.a, c.b), c.expected);
  // Asked again with the two swapped, since the answer must not depend on their order.
  EXPECT_EQ(rectsIntersect(c.b, c.a), c.expected);
}

// Touching does not count: one rectangle ends at x = 100, just where the other starts. The
// negative size spans 50 to 100 on both axes, so it holds the square at 60; the empty one lies
// inside its partner yet meets nothing.
INSTANTIATE_TEST_SUITE_P(Cases, RectsIntersect,
                         testing::Values(IntersectCase{"overlap", {0, 0, 100, 100}, {50, 50, 100, 100}, true},
                                         IntersectCase{"inside", {0, 0, 100, 100}, {10, 10, 5, 5}, true},
                                         IntersectCase{"apart", {0, 0, 100, 100}, {200, 0, 10, 10}, false},
                                         IntersectCase{"touching", {0, 0, 100, 100}, {100, 0, 10, 10}, false},
                                         IntersectCase{"negativeSize", {100, 100, -50, -50}, {60, 60, 10, 10}, true},
                                         IntersectCase{"empty", {10, 10, 0, 0}, {0, 0, 100, 100}, false},
                                         IntersectCase{
                                             "leftOfOrigin", {-1920, 0, 1920, 1080}, {-100, 10, 300, 300}, true}),
                         dovrin::test::CaseName{});

// The corner moves by the negative size: 10 - 4 gives x = 6 and 20 - 6 gives y = 14, so the same
// area stays covered.
TEST(Rect, StandardizedHasNonNegativeSize) {
  const Rect r = Rect{10, 20, -4, -6}.standardized();
  EXPECT_EQ(r.x, 6);
  EXPECT_EQ(r.y, 14);
  EXPECT_EQ(r.width, 4);
  EXPECT_EQ(r.height, 6);
}

}  // namespace
