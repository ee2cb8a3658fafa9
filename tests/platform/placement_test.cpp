// SPDX-License-Identifier: GPL-2.0-or-later
// Where a source rectangle's part of the display lands in the frame.
#include "platform/placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

namespace dovrin::platform {
// For readable failures.
void PrintTo(const PixelRect& a, std::ostream* os) {
  *os << a.x << "," << a.y << " " << a.width << "x" << a.height;
}
}  // namespace dovrin::platform

namespace {

using dovrin::platform::PixelRect;
using dovrin::platform::placeSourceRect;
using dovrin::platform::Rect;

constexpr PixelRect kFirst{0, 0, 1280, 720};
constexpr PixelRect kSecond{1280, 0, 1280, 720};  // to the right of the first
constexpr double kInf = std::numeric_limits<double>::infinity();

struct PlacementCase {
  const char* name;
  Rect rect;  // from the display's origin
  PixelRect display;
  std::int64_t frameWidth, frameHeight;
  PixelRect source, destination;  // both empty: nothing of the display shows
};

class Placement : public testing::TestWithParam<PlacementCase> {};

// Catches the display's part stretched over the whole frame, a different
// scale on each axis, other monitors' pixels read, and rectangles without
// any of the display that still read some.
TEST_P(Placement, MapsTheRectangleAtOneScale) {
  const auto& c = GetParam();
  const auto p = placeSourceRect(c.rect, c.display, c.display, c.frameWidth, c.frameHeight);
  EXPECT_EQ(p.source, c.source);
  EXPECT_EQ(p.destination, c.destination);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Placement,
    testing::Values(
        PlacementCase{"insideTheDisplay", {100, 50, 400, 300}, kFirst, 400, 300, {100, 50, 400, 300}, {0, 0, 400, 300}},
        PlacementCase{
            "reachingPastTheTopLeft", {-200, -150, 400, 300}, kFirst, 400, 300, {0, 0, 200, 150}, {200, 150, 200, 150}},
        PlacementCase{"reachingPastTheBottomRight",
                      {1180, 620, 400, 300},
                      kFirst,
                      400,
                      300,
                      {1180, 620, 100, 100},
                      {0, 0, 100, 100}},
        PlacementCase{"largerThanTheDisplayAtPointThree",
                      {0, 0, 6400, 3600},
                      kFirst,
                      1920,
                      1080,
                      {0, 0, 1280, 720},
                      {0, 0, 384, 216}},
        PlacementCase{"reachingOntoTheMonitorToTheLeft",
                      {-100, 0, 200, 100},
                      kSecond,
                      200,
                      100,
                      {1280, 0, 100, 100},
                      {100, 0, 100, 100}},
        PlacementCase{
            "negativeSizeStandardised", {200, 150, -200, -150}, kFirst, 200, 150, {0, 0, 200, 150}, {0, 0, 200, 150}},
        // 1001 × 601 fitted to 1000 × 600: the height decides the scale, a column stays black.
        PlacementCase{
            "evenSizeKeepsOneScale", {0, 0, 1001, 601}, kFirst, 1000, 600, {0, 0, 1001, 601}, {0, 0, 999, 600}},
        // 10 × 5000 at 16 × 1920: the height decides; the width of 16 is mostly black.
        PlacementCase{
            "floorOfSixteenKeepsOneScale", {0, 0, 10, 5000}, kFirst, 16, 1920, {0, 0, 10, 720}, {0, 0, 4, 276}},
        PlacementCase{"noArea", {0, 0, 0, 0}, kFirst, 16, 16, {}, {}},
        PlacementCase{"noWidth", {10, 10, 0, 300}, kFirst, 16, 300, {}, {}},
        PlacementCase{"offTheDisplay", {5000, 5000, 100, 100}, kFirst, 100, 100, {}, {}},
        PlacementCase{"touchingTheDisplayOnly", {1280, 0, 100, 100}, kFirst, 100, 100, {}, {}},
        // 1280 of 1e20 points is not one pixel of 1920.
        PlacementCase{"beyondInt64", {0, 0, 1e20, 1e20}, kFirst, 1920, 1920, {}, {}},
        PlacementCase{"originAtTheEndOfDoubles",
                      {-1.7976931348623157e308, 0, 1.7976931348623157e308, 100},
                      kFirst,
                      1920,
                      16,
                      {},
                      {}},
        PlacementCase{"frameBeyondInt32", {0, 0, 1e15, 1e15}, kFirst, 1000000000000000, 1000000000000000, {}, {}},
        PlacementCase{"notFinite", {0, 0, kInf, 100}, kFirst, 1920, 16, {}, {}},
        PlacementCase{"notANumber", {std::nan(""), 0, 100, 100}, kFirst, 100, 100, {}, {}}),
    [](const auto& c) { return std::string(c.param.name); });

// Catches a display partly off the screen read where it has no pixels.
TEST(PlacementOnScreen, ReadsOnlyThePixelsOnTheScreen) {
  const PixelRect display{0, 0, 1280, 720};
  const PixelRect visible{0, 0, 1000, 720};
  const auto p = placeSourceRect({900, 0, 200, 100}, display, visible, 200, 100);
  EXPECT_EQ(p.source, (PixelRect{900, 0, 100, 100}));
  EXPECT_EQ(p.destination, (PixelRect{0, 0, 100, 100}));
}

}  // namespace
