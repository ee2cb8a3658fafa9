// SPDX-License-Identifier: GPL-2.0-or-later
// The scaler draws any source over the whole destination, each axis on its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "media_files.h"

namespace dovrin::platform {
namespace {

constexpr std::uint32_t kTopLeft = 0xffd02020, kTopRight = 0xff20d020, kBottomLeft = 0xff2020d0,
                        kBottomRight = 0xfff0f0f0, kUntouched = 0x12345678;

// Four quadrants of distinct colours, in rows padded beyond the width.
PixelBufferRef quadrants(std::int64_t w, std::int64_t h) {
  const std::int64_t stride = w * 4 + 32;
  auto storage = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[static_cast<std::size_t>(stride * h)]());
  auto b = std::make_shared<PixelBuffer>(w, h, stride, storage.get(), storage);
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x) {
      const std::uint32_t c = y < h / 2 ? (x < w / 2 ? kTopLeft : kTopRight) : (x < w / 2 ? kBottomLeft : kBottomRight);
      std::memcpy(b->baseAddress() + y * stride + x * 4, &c, 4);
    }
  return b;
}

std::uint32_t at(const PixelBuffer& b, std::int64_t x, std::int64_t y) {
  std::uint32_t c;
  std::memcpy(&c, b.baseAddress() + y * b.bytesPerRow() + x * 4, 4);
  return c;
}

bool near(std::uint32_t a, std::uint32_t b) {
  for (int i = 0; i < 4; ++i)
    if (std::abs(static_cast<int>((a >> (8 * i)) & 0xff) - static_cast<int>((b >> (8 * i)) & 0xff)) > 8) return false;
  return true;
}

struct ScaleCase {
  const char* name;
  std::int64_t sw, sh;  // source; the destination is 64 × 48
};

class Scale : public ::testing::TestWithParam<ScaleCase> {};

// Catches bars, cropping, a kept aspect ratio, an axis scaled by the other's
// factor, and pixels outside w × h being written.
TEST_P(Scale, SourceCoversTheWholeDestinationEachAxisOnItsOwn) {
  const ScaleCase c = GetParam();
  constexpr std::int64_t w = 64, h = 48;
  auto media = test::makeMedia();
  auto source = quadrants(c.sw, c.sh);
  auto into = PixelBuffer::allocate(w + 8, h + 4);  // larger than w × h: the rest must stay as it is
  test::fill(*into, kUntouched);
  media->scaler().render(*source, *into, w, h);

  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x) ASSERT_NE(at(*into, x, y), kUntouched) << "not drawn at " << x << "," << y;
  for (std::int64_t y = 0; y < into->height(); ++y)
    for (std::int64_t x = 0; x < into->width(); ++x) {
      if (x >= w || y >= h) {
        ASSERT_EQ(at(*into, x, y), kUntouched) << "drawn outside at " << x << "," << y;
      }
    }

  // Output (x, y) shows the source at (x ÷ sx, y ÷ sy): the quadrants keep their places.
  struct Probe {
    std::int64_t x, y;
    std::uint32_t colour;
  };
  for (const Probe p : {Probe{2, 2, kTopLeft}, Probe{w - 3, 2, kTopRight}, Probe{2, h - 3, kBottomLeft},
                        Probe{w - 3, h - 3, kBottomRight}, Probe{w / 2 - 3, h / 2 - 3, kTopLeft},
                        Probe{w / 2 + 2, h / 2 + 2, kBottomRight}})
    EXPECT_TRUE(near(at(*into, p.x, p.y), p.colour))
        << "at " << p.x << "," << p.y << ": " << std::hex << at(*into, p.x, p.y) << " instead of " << p.colour;
}

INSTANTIATE_TEST_SUITE_P(Sizes, Scale,
                         ::testing::Values(ScaleCase{"SameSize", 64, 48}, ScaleCase{"TwiceEachSide", 128, 96},
                                           ScaleCase{"WiderSameHeight", 96, 48}, ScaleCase{"SameWidthTaller", 64, 96},
                                           ScaleCase{"Smaller", 32, 24}, ScaleCase{"Tall", 20, 200}),
                         test::CaseName{});

// Catches a render that reads or writes beyond what the buffers hold.
TEST(ScaleRefuses, DestinationSmallerThanAskedIsLeftAlone) {
  auto media = test::makeMedia();
  auto source = quadrants(64, 48);
  auto into = PixelBuffer::allocate(32, 24);
  test::fill(*into, kUntouched);
  media->scaler().render(*source, *into, 64, 48);
  EXPECT_EQ(at(*into, 0, 0), kUntouched);
  EXPECT_EQ(at(*into, 31, 23), kUntouched);
}

}  // namespace
}  // namespace dovrin::platform
