// SPDX-License-Identifier: GPL-2.0-or-later
// Changed areas to macroblocks, x264's hints, and the conversion of only the
// changed macroblocks.
#include <gtest/gtest.h>

extern "C" {
#include <x264.h>
}

#include <cstring>
#include <random>
#include <vector>

#include "support/case_name.h"
#include "writer/h264/macroblocks.h"
#include "writer/i420_converter.h"
#include "writer/yuv_scaler.h"

namespace dovrin::writer {
namespace {

using test::PrintTo;

struct MapCase {
  const char* name;
  std::vector<platform::PixelRect> rects;
  std::int64_t width, height;
  std::vector<MacroblockMap::Span> spans;  // per macroblock row
};

class Macroblocks : public testing::TestWithParam<MapCase> {};

// Catches a changed pixel whose macroblock is not marked (x264 would skip it
// and keep the old picture there), or a marked one that did not change.
TEST_P(Macroblocks, MarkEveryTouchedOneAndNoOther) {
  const auto& c = GetParam();
  const auto map = MacroblockMap::touchedBy(c.rects, c.width, c.height);
  ASSERT_EQ(static_cast<std::size_t>(map.rows()), c.spans.size());
  std::vector<std::uint8_t> hints;
  map.writeHints(hints, X264_MBINFO_CONSTANT);
  for (int row = 0; row < map.rows(); ++row) {
    EXPECT_EQ(map.span(row), c.spans[static_cast<std::size_t>(row)]) << "row " << row;
    for (int column = 0; column < map.columns(); ++column) {
      bool inSpan = false;  // some changed pixel lies in this macroblock
      for (const auto& r : c.rects) {
        const platform::PixelRect px = platform::clipRect(r, c.width, c.height);
        inSpan = inSpan || (!px.empty() && px.x < (column + 1) * 16 && px.right() > column * 16 &&
                            px.y < (row + 1) * 16 && px.bottom() > row * 16);
      }
      EXPECT_EQ(map.changed(column, row), inSpan) << column << "," << row;
      EXPECT_EQ(hints[static_cast<std::size_t>(row * map.columns() + column)], inSpan ? 0 : X264_MBINFO_CONSTANT);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Macroblocks,
    testing::Values(MapCase{"Nothing", {}, 64, 32, {{}, {}}},
                    MapCase{"OnePixel", {{17, 31, 1, 1}}, 64, 48, {{}, {1, 2}, {}}},
                    MapCase{"AcrossACorner", {{15, 15, 2, 2}}, 64, 32, {{0, 2}, {0, 2}}},
                    MapCase{"RightAndBottomEdgesOfAnUnevenSize", {{40, 20, 100, 100}}, 50, 34, {{}, {2, 4}, {2, 4}}},
                    MapCase{"OffThePictureIgnored", {{-30, -30, 10, 10}, {100, 0, 5, 5}}, 64, 16, {{}}},
                    MapCase{"TwoAreasOnOneRowSpanBoth", {{0, 0, 4, 4}, {50, 2, 4, 4}}, 64, 16, {{0, 4}}}),
    test::CaseName());

struct PixelsCase {
  const char* name;
  MacroblockArea area;
  std::int64_t width, height;
  platform::PixelRect expected;
};

class PixelsOfMacroblocks : public testing::TestWithParam<PixelsCase> {};

// Catches a band whose pixels reach past the picture's right or bottom edge
// (its coder would be opened larger than what it is given) or fall short of it.
TEST_P(PixelsOfMacroblocks, EndAtThePictureEdge) {
  const auto& c = GetParam();
  EXPECT_EQ(pixelsOf(c.area, c.width, c.height), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PixelsOfMacroblocks,
                         testing::Values(PixelsCase{"Inside", {1, 3, 2, 4}, 160, 90, {32, 16, 32, 32}},
                                         PixelsCase{"LastRowOf1080", {60, 68, 0, 120}, 1920, 1080, {0, 960, 1920, 120}},
                                         PixelsCase{"LastColumnOfAnUnevenWidth", {0, 1, 3, 4}, 50, 16, {48, 0, 2, 16}}),
                         test::CaseName());

// Catches a grown map missing a neighbour that deblocking reaches.
TEST(MacroblockMap, GrownTakesEveryNeighbour) {
  const auto grown = MacroblockMap::touchedBy({{16, 16, 1, 1}}, 64, 64).grown();
  for (int row = 0; row < 4; ++row)
    for (int column = 0; column < 4; ++column) EXPECT_EQ(grown.changed(column, row), column <= 2 && row <= 2);
}

platform::PixelBufferRef noise(std::int64_t w, std::int64_t h, unsigned seed) {
  auto b = platform::PixelBuffer::allocate(w, h);
  std::mt19937 random(seed);
  for (std::int64_t i = 0; i < w * h * 4; ++i) b->baseAddress()[i] = static_cast<std::uint8_t>(random());
  return b;
}

platform::PixelBufferRef stamped(platform::PixelBufferRef b, std::uint64_t picture,
                                 std::vector<platform::PictureDelta> changes) {
  b->setStamp({7, picture, b->width(), b->height(), std::move(changes)});
  return b;
}

bool samePlanes(const AVFrame& a, const AVFrame& b, int w, int h) {
  for (int plane = 0; plane < 3; ++plane) {
    const int pw = plane ? (w + 1) / 2 : w, ph = plane ? (h + 1) / 2 : h;
    for (int y = 0; y < ph; ++y)
      if (std::memcmp(a.data[plane] + y * a.linesize[plane], b.data[plane] + y * b.linesize[plane], pw) != 0)
        return false;
  }
  return true;
}

struct PartialCase {
  const char* name;
  std::vector<platform::PixelRect> changed;
  bool previousStillHeld;  // the encoder's queue still holds the frame before
  // Changed by a picture in between that was never converted (a writer behind passes pictures over).
  std::optional<std::vector<platform::PixelRect>> passedOver;
};

void copyAreas(const platform::PixelBuffer& from, platform::PixelBuffer& to,
               const std::vector<platform::PixelRect>& areas) {
  for (const auto& r : areas)
    for (std::int64_t y = r.y; y < r.bottom(); ++y)
      std::memcpy(to.baseAddress() + y * to.bytesPerRow() + r.x * 4,
                  from.baseAddress() + y * from.bytesPerRow() + r.x * 4, static_cast<std::size_t>(r.width * 4));
}

class PartialConversion : public testing::TestWithParam<PartialCase> {};

// Catches a partial conversion that differs from a whole one anywhere: a
// stale or torn area, chroma taken from the wrong rows, or the frame the
// encoder still holds written over.
TEST_P(PartialConversion, EqualsAWholeConversion) {
  const auto& c = GetParam();
  constexpr int w = 200, h = 120;
  const auto first = stamped(noise(w, h, 1), 1, {});
  auto second = noise(w, h, 2);
  std::memcpy(second->baseAddress(), first->baseAddress(), first->byteSize());
  std::vector<platform::PictureDelta> deltas;
  if (c.passedOver) {
    copyAreas(*noise(w, h, 4), *second, *c.passedOver);
    deltas.push_back({2, *c.passedOver});
  }
  copyAreas(*noise(w, h, 3), *second, c.changed);
  const std::uint64_t picture = c.passedOver ? 3 : 2;
  deltas.push_back({picture, c.changed});
  second = stamped(second, picture, std::move(deltas));

  I420Converter partial(w, h);
  auto held = partial.convert(first, 0);
  ASSERT_TRUE(held.frame);
  FramePtr before(av_frame_clone(held.frame.get()));
  std::vector<std::uint8_t> beforeBytes(before->data[0], before->data[0] + before->linesize[0] * h);
  if (!c.previousStillHeld) held.frame.reset();
  const auto result = partial.convert(second, 1);
  ASSERT_TRUE(result.frame);
  ASSERT_TRUE(result.changed);
  EXPECT_FALSE(result.repeat);

  I420Converter whole(w, h);
  const auto expected = whole.convert(noise(w, h, 9), 0);  // another buffer: no stamp in common
  auto fresh = platform::PixelBuffer::allocate(w, h);
  std::memcpy(fresh->baseAddress(), second->baseAddress(), second->byteSize());
  const auto reference = whole.convert(fresh, 1);
  ASSERT_TRUE(reference.frame);
  EXPECT_FALSE(reference.changed);
  EXPECT_TRUE(samePlanes(*result.frame, *reference.frame, w, h));
  if (c.previousStillHeld) {
    EXPECT_EQ(0, std::memcmp(held.frame->data[0], beforeBytes.data(), beforeBytes.size()))
        << "the frame the encoder holds was changed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartialConversion,
    testing::Values(PartialCase{"SmallInPlace", {{33, 17, 3, 5}}, false, std::nullopt},
                    PartialCase{"SmallIntoACopy", {{33, 17, 3, 5}}, true, std::nullopt},
                    PartialCase{
                        "EdgesAndCorners", {{0, 0, 1, 1}, {199, 119, 1, 1}, {190, 0, 10, 3}}, false, std::nullopt},
                    PartialCase{"ManyRowsAndNone", {{5, 5, 150, 100}}, true, std::nullopt},
                    PartialCase{"NothingChanged", {}, false, std::nullopt},
                    PartialCase{"AfterAPassedOverPicture", {{33, 17, 3, 5}}, false, {{{120, 64, 40, 20}}}},
                    PartialCase{"OnlyAPassedOverPictureChanged", {}, true, {{{0, 100, 200, 20}}}}),
    test::CaseName());

// Catches a picture whose changes are measured against another picture than
// the one converted last being converted only in part.
TEST(PartialConversion, OnlyFollowsThePictureConvertedLast) {
  I420Converter converter(64, 32);
  ASSERT_TRUE(converter.convert(stamped(noise(64, 32, 1), 1, {}), 0).frame);
  // Picture 2 was passed over, and this one does not say what it changed.
  const auto skipped = converter.convert(stamped(noise(64, 32, 2), 3, {{3, {}}}), 1);
  EXPECT_FALSE(skipped.changed);
  converter.forget();
  const auto forgotten = converter.convert(stamped(noise(64, 32, 3), 4, {{4, {}}}), 2);
  EXPECT_FALSE(forgotten.changed);
}

// Catches a scaled copy whose changed areas miss a destination pixel that
// differs from the copy of the picture before.
TEST(ScaledChanges, CoverEveryPixelThatDiffers) {
  YuvScaler scaler;
  struct Size {
    std::int64_t fromW, fromH, toW, toH;
  };
  for (const Size s : {Size{400, 300, 160, 90}, Size{160, 90, 400, 300}, Size{333, 211, 200, 100}})
    for (const platform::PixelRect changed :
         {platform::PixelRect{0, 0, 3, 3}, platform::PixelRect{57, 41, 9, 20}, platform::PixelRect{150, 80, 10, 10}}) {
      const auto before = noise(s.fromW, s.fromH, 4);
      auto after = platform::PixelBuffer::allocate(s.fromW, s.fromH);
      std::memcpy(after->baseAddress(), before->baseAddress(), before->byteSize());
      const platform::PixelRect c = platform::clipRect(changed, s.fromW, s.fromH);
      for (std::int64_t y = c.y; y < c.bottom(); ++y)
        for (std::int64_t x = c.x; x < c.right(); ++x) after->baseAddress()[y * after->bytesPerRow() + x * 4] ^= 0xFF;
      after->setStamp({7, 2, s.fromW, s.fromH, {{2, {c}}}});
      auto a = platform::PixelBuffer::allocate(s.toW, s.toH), b = platform::PixelBuffer::allocate(s.toW, s.toH);
      scaler.render(*before, *a, s.toW, s.toH);
      scaler.render(*after, *b, s.toW, s.toH);
      ASSERT_EQ(b->stamp().changes.size(), 1u);
      const auto& rects = b->stamp().changes.back().rects;
      for (std::int64_t y = 0; y < s.toH; ++y)
        for (std::int64_t x = 0; x < s.toW; ++x) {
          const auto at = y * a->bytesPerRow() + x * 4;
          if (std::memcmp(a->baseAddress() + at, b->baseAddress() + at, 3) == 0) continue;
          bool inside = false;
          for (const auto& r : rects) inside = inside || (x >= r.x && y >= r.y && x < r.right() && y < r.bottom());
          ASSERT_TRUE(inside) << s.fromW << "x" << s.fromH << "->" << s.toW << "x" << s.toH << " at " << x << "," << y;
        }
    }
}

}  // namespace
}  // namespace dovrin::writer
