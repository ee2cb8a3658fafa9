// SPDX-License-Identifier: GPL-2.0-or-later
// Merging changed areas and carrying them through a scaling.
#include "platform/changed_region.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/case_name.h"

namespace dovrin::platform {
namespace {

using test::PrintTo;

bool covers(const std::vector<PixelRect>& rects, std::int64_t x, std::int64_t y) {
  for (const auto& r : rects)
    if (x >= r.x && y >= r.y && x < r.right() && y < r.bottom()) return true;
  return false;
}

struct MergeCase {
  const char* name;
  std::vector<PixelRect> in;
  std::size_t most;
  std::vector<PixelRect> out;
};

class Merge : public testing::TestWithParam<MergeCase> {};

// Catches merging that loses a changed pixel, leaves more pieces than asked,
// or joins far-apart pieces that could have stayed apart.
TEST_P(Merge, CoversEveryPieceInFewEnough) {
  const auto& c = GetParam();
  const auto merged = mergeRects(c.in, c.most);
  EXPECT_EQ(merged, c.out);
  EXPECT_LE(merged.size(), c.most);
  for (const auto& r : c.in)
    for (std::int64_t y = r.y; y < r.bottom(); ++y)
      for (std::int64_t x = r.x; x < r.right(); ++x) ASSERT_TRUE(covers(merged, x, y)) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Merge,
    testing::Values(MergeCase{"Nothing", {}, 4, {}},
                    MergeCase{"EmptyDropped", {{5, 5, 0, 3}, {1, 1, 2, 2}}, 4, {{1, 1, 2, 2}}},
                    MergeCase{"ApartStayApart", {{0, 0, 4, 4}, {100, 100, 4, 4}}, 4, {{0, 0, 4, 4}, {100, 100, 4, 4}}},
                    MergeCase{"OverlappingJoin", {{0, 0, 10, 10}, {5, 5, 10, 10}}, 4, {{0, 0, 15, 15}}},
                    MergeCase{"TouchingJoin", {{0, 0, 10, 10}, {10, 0, 10, 10}}, 4, {{0, 0, 20, 10}}},
                    // The caret and the character next to it join; the clock far away stays alone.
                    MergeCase{"CheapestPairJoinsFirst",
                              {{10, 10, 8, 14}, {20, 10, 2, 14}, {600, 5, 30, 10}},
                              2,
                              {{10, 10, 12, 14}, {600, 5, 30, 10}}},
                    MergeCase{"ChainOfJoins", {{0, 0, 2, 2}, {2, 2, 2, 2}, {4, 4, 2, 2}}, 1, {{0, 0, 6, 6}}}),
    test::CaseName());

struct SubtractCase {
  const char* name;
  std::vector<PixelRect> from;
  std::vector<PixelRect> cut;
};

class Subtract : public testing::TestWithParam<SubtractCase> {};

// Catches a piece that leaves out a pixel outside the cut, takes in a pixel
// under it, or covers a pixel twice (copied twice for nothing).
TEST_P(Subtract, CoversExactlyWhatTheCutLeaves) {
  const auto& c = GetParam();
  const auto left = subtractRects(c.from, c.cut);
  for (std::int64_t y = -2; y < 40; ++y)
    for (std::int64_t x = -2; x < 40; ++x) {
      int times = 0;
      for (const auto& r : left) {
        ASSERT_FALSE(r.empty());
        times += x >= r.x && y >= r.y && x < r.right() && y < r.bottom();
      }
      const bool wanted = covers(c.from, x, y) && !covers(c.cut, x, y);
      ASSERT_EQ(times, wanted ? 1 : 0) << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Subtract,
    testing::Values(SubtractCase{"NothingCut", {{2, 2, 10, 10}}, {}},
                    SubtractCase{"CutElsewhere", {{2, 2, 10, 10}}, {{20, 20, 5, 5}}},
                    SubtractCase{"CutWhole", {{2, 2, 10, 10}}, {{0, 0, 20, 20}}},
                    SubtractCase{"SameRect", {{2, 2, 10, 10}}, {{2, 2, 10, 10}}},
                    SubtractCase{"HoleInTheMiddle", {{0, 0, 30, 30}}, {{10, 10, 5, 5}}},
                    SubtractCase{"CutAcrossAnEdge", {{0, 0, 20, 20}}, {{15, -5, 10, 40}}},
                    SubtractCase{"TwoCutsOverlapping", {{0, 0, 30, 30}}, {{5, 5, 10, 10}, {10, 10, 10, 10}}},
                    SubtractCase{"EmptyCutIgnored", {{0, 0, 8, 8}}, {{2, 2, 0, 5}}},
                    SubtractCase{"EmptyPieceDropped", {{0, 0, 0, 8}, {3, 3, 4, 4}}, {{4, 4, 1, 1}}},
                    SubtractCase{"SeveralPieces", {{0, 0, 10, 10}, {20, 0, 10, 10}}, {{5, 0, 20, 5}}}),
    test::CaseName());

struct ScaleCase {
  const char* name;
  PixelRect in;
  std::int64_t fromW, fromH, toW, toH;
  PixelRect out;
};

class Scale : public testing::TestWithParam<ScaleCase> {};

// Catches scaled areas that miss destination pixels the filter draws from the
// changed source, or that fall outside the picture.
TEST_P(Scale, MapsToEveryDestinationPixelReached) {
  const auto& c = GetParam();
  const auto out = scaleRects({c.in}, c.fromW, c.fromH, c.toW, c.toH);
  ASSERT_EQ(out.size(), c.out.empty() ? 0u : 1u);
  if (!c.out.empty()) {
    EXPECT_EQ(out[0], c.out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Scale,
    testing::Values(ScaleCase{"SameSizeUnchanged", {10, 20, 30, 40}, 100, 100, 100, 100, {10, 20, 30, 40}},
                    ScaleCase{"HalvedWithFilterReach", {40, 40, 20, 20}, 200, 200, 100, 100, {18, 18, 14, 14}},
                    ScaleCase{"DoubledWithFilterReach", {10, 10, 10, 10}, 100, 100, 200, 200, {15, 15, 30, 30}},
                    ScaleCase{"ClippedAtTheEdges", {0, 0, 100, 100}, 100, 100, 50, 50, {0, 0, 50, 50}},
                    ScaleCase{"OutsideDropped", {200, 200, 10, 10}, 100, 100, 50, 50, {}}),
    test::CaseName());

}  // namespace
}  // namespace dovrin::platform
