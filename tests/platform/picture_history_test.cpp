// SPDX-License-Identifier: GPL-2.0-or-later
// What changed since an earlier picture, as a producer remembers it and as a
// picture's stamp carries it to a consumer that passed pictures over.
#include "platform/picture_history.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "support/case_name.h"

namespace dovrin::platform {
namespace {

using test::PrintTo;
using Rects = std::vector<PixelRect>;

const PixelRect kCaret{10, 10, 2, 14}, kClock{600, 5, 30, 10}, kWindow{64, 64, 320, 180};

struct SinceCase {
  const char* name;
  std::size_t depth;
  std::vector<std::optional<Rects>> pictures;  // what pictures 1, 2, … changed; none: unknown
  std::uint64_t held;
  std::optional<Rects> expected;
};

class HistorySince : public testing::TestWithParam<SinceCase> {};

// Catches a change left out when pictures were passed over (a stale area), and
// an answer where none can be given: past an unknown change, older than what
// is remembered, or for no picture at all.
TEST_P(HistorySince, AddsUpTheChangesAfterTheHeldPicture) {
  const auto& c = GetParam();
  PictureHistory history(c.depth);
  for (std::size_t i = 0; i < c.pictures.size(); ++i) history.add(i + 1, c.pictures[i]);
  EXPECT_EQ(history.since(c.held), c.expected);
  // The newest picture's stamp says the same, as far back as it reaches.
  const PictureStamp stamp = history.stamp(7, 1920, 1080);
  EXPECT_EQ(stamp.picture, c.pictures.size());
  EXPECT_EQ(stamp.changedSince(c.held), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistorySince,
    testing::Values(
        SinceCase{"NewestHeld", 16, {std::nullopt, Rects{kCaret}, Rects{kClock}}, 3, Rects{}},
        SinceCase{"OneBehind", 16, {std::nullopt, Rects{kCaret}, Rects{kClock}}, 2, Rects{kClock}},
        SinceCase{"TwoBehind", 16, {std::nullopt, Rects{kCaret}, Rects{kClock}}, 1, Rects{kCaret, kClock}},
        SinceCase{"NothingChangedMeanwhile", 16, {std::nullopt, Rects{}, Rects{}}, 1, Rects{}},
        SinceCase{
            "PastAnUnknownChange", 16, {std::nullopt, Rects{kCaret}, std::nullopt, Rects{kWindow}}, 2, std::nullopt},
        SinceCase{
            "AfterAnUnknownChange", 16, {std::nullopt, Rects{kCaret}, std::nullopt, Rects{kWindow}}, 3, Rects{kWindow}},
        SinceCase{
            "OlderThanRemembered", 2, {std::nullopt, Rects{kCaret}, Rects{kClock}, Rects{kWindow}}, 1, std::nullopt},
        SinceCase{"AsOldAsRemembered",
                  2,
                  {std::nullopt, Rects{kCaret}, Rects{kClock}, Rects{kWindow}},
                  2,
                  Rects{kClock, kWindow}},
        SinceCase{"NoPictureHeld", 16, {std::nullopt, Rects{kCaret}}, 0, std::nullopt},
        SinceCase{"NewerThanTheNewest", 16, {std::nullopt, Rects{kCaret}}, 3, std::nullopt}),
    test::CaseName());

// Catches a stamp that claims to know changes further back than it carries,
// and one that carries the whole history with every picture.
TEST(HistoryStamp, CarriesTheLastFewDeltas) {
  PictureHistory history(16);
  history.add(1, std::nullopt);
  for (std::uint64_t p = 2; p <= 14; ++p) history.add(p, Rects{{static_cast<std::int64_t>(p), 0, 1, 1}});
  const PictureStamp stamp = history.stamp(7, 100, 100);
  ASSERT_EQ(stamp.changes.size(), PictureHistory::kStampedDeltas);
  const std::uint64_t oldest = 14 - PictureHistory::kStampedDeltas;
  const auto known = stamp.changedSince(oldest);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->size(), PictureHistory::kStampedDeltas);
  EXPECT_FALSE(stamp.changedSince(oldest - 1));
  EXPECT_TRUE(history.since(oldest - 1));
}

}  // namespace
}  // namespace dovrin::platform
