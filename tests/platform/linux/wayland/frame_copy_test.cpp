// SPDX-License-Identifier: GPL-2.0-or-later
// Cutting and copying frames as PipeWire hands them over: padded rows, a crop
// region, a rectangle in points on a scaled output, undefined alpha.
#include "platform/linux/wayland/frame_copy.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using dovrin::platform::PixelBuffer;
using dovrin::platform::PixelRect;
using dovrin::platform::Placement;
using dovrin::platform::Rect;
using dovrin::platform::pipewire::SourceImage;
using dovrin::platform::wayland::copyFrame;
using dovrin::platform::wayland::damageInPicture;
using dovrin::platform::wayland::placeInFrame;

struct PlaceCase {
  const char* name;
  PixelRect crop;
  double scale;
  std::optional<Rect> rect;
  std::int64_t frameWidth, frameHeight;
  PixelRect source, destination;  // both empty: the frame is all black
};
void PrintTo(const PlaceCase& c, std::ostream* os) {
  *os << c.name;
}

class Placing : public ::testing::TestWithParam<PlaceCase> {};

// Catches a rectangle taken at the wrong scale, outside the crop region,
// rounded per side so that its size drifts, stretched over the frame where it
// reaches past the monitor, or dropped when it lies off it.
TEST_P(Placing, RectangleAtOneScaleBlackOffThePicture) {
  const auto& c = GetParam();
  const Placement p = placeInFrame(c.crop, c.scale, c.rect, c.frameWidth, c.frameHeight);
  EXPECT_EQ(p.source, c.source);
  EXPECT_EQ(p.destination, c.destination);
}

INSTANTIATE_TEST_SUITE_P(
    Wayland, Placing,
    ::testing::Values(
        PlaceCase{
            "wholePicture", {0, 0, 1280, 720}, 1.0, std::nullopt, 1280, 720, {0, 0, 1280, 720}, {0, 0, 1280, 720}},
        PlaceCase{"wholePictureScaledToTheFrame",
                  {0, 0, 2560, 1440},
                  2.0,
                  std::nullopt,
                  1280,
                  720,
                  {0, 0, 2560, 1440},
                  {0, 0, 1280, 720}},
        PlaceCase{
            "rectAtScale1", {0, 0, 1280, 720}, 1.0, Rect{600, 330, 80, 60}, 80, 60, {600, 330, 80, 60}, {0, 0, 80, 60}},
        PlaceCase{
            "rectAtScale2", {0, 0, 2560, 1440}, 2.0, Rect{10, 20, 30, 40}, 60, 80, {20, 40, 60, 80}, {0, 0, 60, 80}},
        PlaceCase{"rectInsideCrop",
                  {100, 50, 640, 360},
                  1.0,
                  Rect{10, 10, 20, 20},
                  20,
                  20,
                  {110, 60, 20, 20},
                  {0, 0, 20, 20}},
        PlaceCase{
            "negativeSize", {0, 0, 1280, 720}, 1.0, Rect{100, 100, -50, -50}, 50, 50, {50, 50, 50, 50}, {0, 0, 50, 50}},
        PlaceCase{
            "fractionalScale", {0, 0, 1920, 1080}, 1.5, Rect{0.5, 0.5, 10, 10}, 15, 15, {1, 1, 15, 15}, {0, 0, 15, 15}},
        // The first of two monitors side by side: past its right edge lies the second, which is not this picture.
        PlaceCase{"reachingIntoTheMonitorToTheRight",
                  {0, 0, 1280, 720},
                  1.0,
                  Rect{1200, 100, 200, 200},
                  200,
                  200,
                  {1200, 100, 80, 200},
                  {0, 0, 80, 200}},
        PlaceCase{"reachingPastTheTopLeft",
                  {0, 0, 1280, 720},
                  1.0,
                  Rect{-50, -20, 100, 100},
                  100,
                  100,
                  {0, 0, 50, 80},
                  {50, 20, 50, 80}},
        PlaceCase{"partlyOffAtScale2",
                  {0, 0, 2560, 1440},
                  2.0,
                  Rect{1200, 700, 200, 100},
                  400,
                  200,
                  {2400, 1400, 160, 40},
                  {0, 0, 160, 40}},
        PlaceCase{"partlyOffInsideCrop",
                  {100, 50, 640, 360},
                  1.0,
                  Rect{600, 300, 80, 80},
                  80,
                  80,
                  {700, 350, 40, 60},
                  {0, 0, 40, 60}},
        PlaceCase{"whollyOff", {0, 0, 1280, 720}, 1.0, Rect{5000, 5000, 100, 100}, 100, 100, {}, {}},
        PlaceCase{"touchingTheEdgeOnly", {0, 0, 1280, 720}, 1.0, Rect{1280, 0, 100, 100}, 100, 100, {}, {}},
        PlaceCase{"noArea", {0, 0, 1280, 720}, 1.0, Rect{10, 10, 0, 0}, 16, 16, {}, {}},
        PlaceCase{"notANumber", {0, 0, 1280, 720}, 1.0, Rect{0, 0, std::nan(""), 10}, 16, 16, {}, {}}),
    [](const auto& c) { return std::string(c.param.name); });

struct Bgra {
  std::uint8_t b, g, r, a;
  bool operator==(const Bgra&) const = default;
};
void PrintTo(const Bgra& p, std::ostream* os) {
  *os << int(p.b) << "," << int(p.g) << "," << int(p.r) << "," << int(p.a);
}

Bgra pixelAt(const PixelBuffer& b, int x, int y) {
  const std::uint8_t* p = b.baseAddress() + y * b.bytesPerRow() + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Catches a copy that ignores the stride or the crop.
TEST(FrameCopy, HonoursStrideAndCrop) {
  constexpr int w = 6, h = 4, stride = 32;  // 8 bytes of padding a row
  std::vector<std::uint8_t> source(stride * h, 0xEE);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &source[y * stride + x * 4];
      p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 7, p[3] = 0;
    }
  SourceImage image{source.data(), w, h, stride, true, {1, 1, 4, 2}, std::nullopt};
  auto out = PixelBuffer::allocate(4, 2);
  copyFrame(image, placeInFrame(image.crop, 1.0, std::nullopt, 4, 2), *out);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      const Bgra p = pixelAt(*out, x, y);
      EXPECT_EQ(p.b, x + 1);
      EXPECT_EQ(p.g, y + 1);
      EXPECT_EQ(p.r, 7);
    }
}

// Catches a cut of another size than the frame not being scaled to fill it.
TEST(FrameCopy, ScalesToTheFrameSize) {
  std::vector<std::uint8_t> source(8 * 8 * 4, 0x40);
  SourceImage image{source.data(), 8, 8, 32, true, {0, 0, 8, 8}, std::nullopt};
  auto out = PixelBuffer::allocate(4, 4);
  copyFrame(image, placeInFrame(image.crop, 1.0, std::nullopt, 4, 4), *out);
  for (std::size_t i = 0; i < 4 * 4 * 4; i += 4) {
    EXPECT_EQ(out->baseAddress()[i], 0x40);
  }
}

// Catches a rectangle reaching past the picture that shows stale pixels of a
// reused buffer, or the picture stretched, where it holds none of the picture.
TEST(FrameCopy, BlackWhereTheRectangleHoldsNoPicture) {
  constexpr Bgra kGrey{0x40, 0x40, 0x40, 0x40}, kBlack{0, 0, 0, 0xFF};  // alpha stays as it came
  std::vector<std::uint8_t> source(8 * 4 * 4, 0x40);
  const SourceImage image{source.data(), 8, 4, 32, false, {0, 0, 8, 4}, std::nullopt};
  auto out = PixelBuffer::allocate(4, 4);
  for (const auto& rect : {Rect{6, 2, 4, 4}, Rect{-2, -2, 4, 4}, Rect{20, 0, 4, 4}}) {
    std::fill_n(out->baseAddress(), out->byteSize(), 0x77);  // what the buffer held before
    const Placement p = placeInFrame(image.crop, 1.0, rect, 4, 4);
    copyFrame(image, p, *out);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        const bool inside = x >= p.destination.x && x < p.destination.x + p.destination.width && y >= p.destination.y &&
                            y < p.destination.y + p.destination.height;
        EXPECT_EQ(pixelAt(*out, x, y), inside ? kGrey : kBlack) << rect.x << "," << rect.y << " at " << x << "," << y;
      }
  }
}

// Catches the compositor's damage landing in the wrong place of the picture:
// it is in the image's pixels, the picture is a placed cut of the image, maybe scaled.
TEST(FrameCopy, DamageLandsWhereItIsInThePicture) {
  const PixelRect cut{100, 50, 400, 200};
  // Unscaled: shifted by the cut's corner; what lies outside the cut is dropped.
  EXPECT_EQ(damageInPicture({{110, 60, 10, 5}, {0, 0, 20, 20}}, {cut, {0, 0, 400, 200}}),
            (std::vector<PixelRect>{{10, 10, 10, 5}}));
  // Halved: shifted, then scaled, widened by the filter's reach.
  EXPECT_EQ(damageInPicture({{140, 90, 20, 20}}, {cut, {0, 0, 200, 100}}), (std::vector<PixelRect>{{18, 18, 14, 14}}));
  // Placed off the frame's corner (the rectangle reaches past the picture's top left): shifted as its pixels are.
  EXPECT_EQ(damageInPicture({{0, 0, 10, 10}, {100, 0, 50, 50}}, {{0, 0, 40, 20}, {60, 80, 40, 20}}),
            (std::vector<PixelRect>{{60, 80, 10, 10}}));
}

}  // namespace
