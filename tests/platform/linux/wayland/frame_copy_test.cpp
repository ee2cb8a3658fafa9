// Cutting and copying frames as PipeWire hands them over: padded rows, a crop
// region, a rectangle in points on a scaled output, undefined alpha.
#include "platform/linux/wayland/frame_copy.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using dovrin::platform::PixelBuffer;
using dovrin::platform::Rect;
using dovrin::platform::wayland::copyFrame;
using dovrin::platform::wayland::cutArea;
using dovrin::platform::wayland::PixelArea;
using dovrin::platform::wayland::SourceImage;

struct CutCase {
  const char* name;
  PixelArea crop;
  double scale;
  std::optional<Rect> rect;
  PixelArea expected;
};
void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

class CutAreas : public ::testing::TestWithParam<CutCase> {};

// Catches a rectangle taken at the wrong scale, outside the crop region, not
// clipped, or rounded per side so that its size drifts.
TEST_P(CutAreas, InPixelsOfThePicture) {
  const auto& c = GetParam();
  const PixelArea a = cutArea(c.crop, c.scale, c.rect);
  EXPECT_EQ(a.x, c.expected.x);
  EXPECT_EQ(a.y, c.expected.y);
  EXPECT_EQ(a.width, c.expected.width);
  EXPECT_EQ(a.height, c.expected.height);
}

INSTANTIATE_TEST_SUITE_P(
    Wayland, CutAreas,
    ::testing::Values(CutCase{"wholePicture", {0, 0, 1280, 720}, 1.0, std::nullopt, {0, 0, 1280, 720}},
                      CutCase{"rectAtScale1", {0, 0, 1280, 720}, 1.0, Rect{600, 330, 80, 60}, {600, 330, 80, 60}},
                      CutCase{"rectAtScale2", {0, 0, 2560, 1440}, 2.0, Rect{10, 20, 30, 40}, {20, 40, 60, 80}},
                      CutCase{"rectInsideCrop", {100, 50, 640, 360}, 1.0, Rect{10, 10, 20, 20}, {110, 60, 20, 20}},
                      CutCase{
                          "clippedAtTheEdge", {0, 0, 1280, 720}, 1.0, Rect{1200, 700, 200, 100}, {1200, 700, 80, 20}},
                      CutCase{"negativeSize", {0, 0, 1280, 720}, 1.0, Rect{100, 100, -50, -50}, {50, 50, 50, 50}},
                      CutCase{"fractionalScale", {0, 0, 1920, 1080}, 1.5, Rect{0.5, 0.5, 10, 10}, {1, 1, 15, 15}},
                      CutCase{"outside", {0, 0, 1280, 720}, 1.0, Rect{2000, 0, 10, 10}, {0, 0, 0, 0}},
                      CutCase{"notANumber", {0, 0, 1280, 720}, 1.0, Rect{0, 0, std::nan(""), 10}, {0, 0, 0, 0}}),
    [](const auto& c) { return std::string(c.param.name); });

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
  copyFrame(image, image.crop, *out);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      const std::uint8_t* p = out->baseAddress() + y * out->bytesPerRow() + x * 4;
      EXPECT_EQ(p[0], x + 1);
      EXPECT_EQ(p[1], y + 1);
      EXPECT_EQ(p[2], 7);
    }
}

// Catches a cut of another size than the frame not being scaled to fill it.
TEST(FrameCopy, ScalesToTheFrameSize) {
  std::vector<std::uint8_t> source(8 * 8 * 4, 0x40);
  SourceImage image{source.data(), 8, 8, 32, true, {0, 0, 8, 8}, std::nullopt};
  auto out = PixelBuffer::allocate(4, 4);
  copyFrame(image, image.crop, *out);
  for (std::size_t i = 0; i < 4 * 4 * 4; i += 4) {
    EXPECT_EQ(out->baseAddress()[i], 0x40);
  }
}

// Catches the compositor's damage landing in the wrong place of the picture:
// it is in the image's pixels, the picture is a cut of the image, maybe scaled.
TEST(FrameCopy, DamageLandsWhereItIsInThePicture) {
  using dovrin::platform::PixelRect;
  using dovrin::platform::wayland::damageInPicture;
  const PixelArea cut{100, 50, 400, 200};
  // Unscaled: shifted by the cut's corner; what lies outside the cut is dropped.
  EXPECT_EQ(damageInPicture({{110, 60, 10, 5}, {0, 0, 20, 20}}, cut, 400, 200),
            (std::vector<PixelRect>{{10, 10, 10, 5}}));
  // Halved: shifted, then scaled, widened by the filter's reach.
  EXPECT_EQ(damageInPicture({{140, 90, 20, 20}}, cut, 200, 100), (std::vector<PixelRect>{{18, 18, 14, 14}}));
}

}  // namespace
