// SPDX-License-Identifier: GPL-2.0-or-later
// A band's slices, written into whole pictures as the track writes them,
// must decode to exactly what the band's own x264 decoded: anything else
// drifts until the next key picture.
#include "writer/h264/band_coder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/h264_stream_check.h"
#include "writer/h264/key_rows.h"
#include "writer/h264/x264_config.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace dovrin::writer {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::PrintTo;

constexpr int kW = 320, kH = 480, kColumns = kW / kMacroblock, kRows = kH / kMacroblock;
constexpr int kPictures = 40;

struct BandCase {
  const char* name;
  MacroblockArea changes;
  int dx, dy;  // how far the texture moves each picture, in pixels: towards the band's edges
  // The texture fills the band's margins too, and x264 is not told where it
  // changes: its motion reaches past the band, and such a picture is refused.
  bool reachesOut = false;
  int cut = 0;  // from this picture on, another picture moves there (a cut in a film)
  // x264 is not told where it changes: it codes the still margins afresh
  // when its quantiser drops, and their coefficients set the loop filter
  // going over the band's left edge; such a picture is refused.
  bool unhinted = false;
};

platform::VideoSettings settings() {
  platform::VideoSettings s;
  s.width = kW;
  s.height = kH;
  s.averageBitRate = 3'000'000;
  s.expectedSourceFrameRate = 30;
  s.maxKeyFrameInterval = 300;
  return s;
}

FramePtr makeFrame() {
  FramePtr f(av_frame_alloc());
  f->format = AV_PIX_FMT_YUV420P;
  f->width = kW;
  f->height = kH;
  if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
  return f;
}

// A still desktop of stripes and gradients (so that reading past the band
// shows), with a textured, noisy picture moving inside the changed area.
void draw(const BandCase& c, int n, AVFrame& f) {
  std::uint32_t noise = 777u + static_cast<std::uint32_t>(n) * 7919u;
  const int margin = c.reachesOut ? BandCoder::kMargin : 0;
  const int top = std::max(c.changes.firstRow - margin, 0) * kMacroblock;
  const int bottom = std::min(c.changes.endRow + margin, kRows) * kMacroblock;
  const int left = std::max(c.changes.firstColumn - margin, 0) * kMacroblock;
  const int right = std::min(c.changes.endColumn + margin, kColumns) * kMacroblock;
  const auto inside = [&](int x, int y) { return y >= top && y < bottom && x >= left && x < right; };
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      int value = (y / 6 % 2 ? 40 : 210) + (x / 5 % 2 ? 0 : 30);
      if (inside(x, y)) {
        const double u = x - c.dx * n, v = y - c.dy * n;
        noise = noise * 1103515245u + 12345u;
        value = static_cast<int>(128 + 70 * std::sin(u / 6.0) * std::cos(v / 9.0) + 30 * std::sin((u + v) / 4.0)) +
                static_cast<int>(noise >> 28) - 8;
        if (c.cut && n >= c.cut) value = (x * 7 + y * 13) % 97 + (x / 9 + y / 5) % 2 * 120;
      }
      f.data[0][y * f.linesize[0] + x] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
    }
  for (int plane = 1; plane < 3; ++plane)
    for (int y = 0; y < kH / 2; ++y)
      for (int x = 0; x < kW / 2; ++x) {
        const bool moving = inside(2 * x, 2 * y);
        const double u = 2 * x - (moving ? c.dx * n : 0), v = 2 * y - (moving ? c.dy * n : 0);
        f.data[plane][y * f.linesize[plane] + x] =
            static_cast<std::uint8_t>(128 + 60 * std::sin((plane == 1 ? u : u + v) / 7.0));
      }
}

struct CodecContextCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// FFmpeg's decoding of Annex B pictures, as I420 with no padding.
std::vector<Bytes> decodeAll(const Bytes& headers, const std::vector<Bytes>& pictures) {
  std::vector<Bytes> out;
  std::unique_ptr<AVCodecContext, CodecContextCloser> ctx(
      avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264)));
  ctx->thread_count = 1;
  if (avcodec_open2(ctx.get(), ctx->codec, nullptr) < 0) return out;
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  const auto receive = [&] {
    while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
      Bytes i420;
      for (int plane = 0; plane < 3; ++plane)
        for (int y = 0; y < (plane ? kH / 2 : kH); ++y) {
          const std::uint8_t* row = frame->data[plane] + y * frame->linesize[plane];
          i420.insert(i420.end(), row, row + (plane ? kW / 2 : kW));
        }
      out.push_back(std::move(i420));
    }
  };
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    Bytes data = i == 0 ? headers : Bytes{};
    data.insert(data.end(), pictures[i].begin(), pictures[i].end());
    packet->data = data.data();
    packet->size = static_cast<int>(data.size());
    if (avcodec_send_packet(ctx.get(), packet.get()) < 0) return {};
    receive();
  }
  avcodec_send_packet(ctx.get(), nullptr);
  receive();
  return out;
}

// Calls `visit` with each row of `area` in an I420 picture of kW × kH: luma rows, then Cb's, then Cr's.
template <class Visit>
void eachRowOf(Bytes& i420, const MacroblockArea& area, Visit visit) {
  for (int plane = 0; plane < 3; ++plane) {
    const int scale = plane == 0 ? kMacroblock : kMacroblock / 2, stride = plane == 0 ? kW : kW / 2;
    const std::size_t base = plane == 0 ? 0 : static_cast<std::size_t>(kW * kH + (plane - 1) * (kW / 2) * (kH / 2));
    for (int y = area.firstRow * scale; y < area.endRow * scale; ++y) {
      const auto row = i420.begin() + static_cast<std::ptrdiff_t>(base + static_cast<std::size_t>(y * stride));
      visit(row + area.firstColumn * scale, row + area.endColumn * scale);
    }
  }
}

// The samples of `area`, in eachRowOf's order.
Bytes areaOf(Bytes i420, const MacroblockArea& area) {
  Bytes out;
  eachRowOf(i420, area, [&](auto begin, auto end) { out.insert(out.end(), begin, end); });
  return out;
}

// The picture with `area` blanked out.
Bytes outsideOf(Bytes i420, const MacroblockArea& area) {
  eachRowOf(i420, area, [](auto begin, auto end) { std::fill(begin, end, 0); });
  return i420;
}

// x264's own decoding of the band, in the same order as areaOf.
Bytes decodedByX264(const BandCoder& band) {
  const x264_image_t& img = band.lastDecoded();
  const MacroblockArea& a = band.area();
  const int width = (a.endColumn - a.firstColumn) * kMacroblock, height = (a.endRow - a.firstRow) * kMacroblock;
  Bytes out;
  for (int y = 0; y < height; ++y)
    out.insert(out.end(), img.plane[0] + y * img.i_stride[0], img.plane[0] + y * img.i_stride[0] + width);
  for (int component = 0; component < 2; ++component)
    for (int y = 0; y < height / 2; ++y)
      for (int x = 0; x < width / 2; ++x) out.push_back(img.plane[1][y * img.i_stride[1] + 2 * x + component]);
  return out;
}

// The band's slices in a P picture of frame `frameNum`, the rest skipped, as the track writes them.
Bytes pictureOf(const CodedSlices& coded, const SkipLayout& layout, std::uint32_t frameNum) {
  Bytes picture;
  std::uint32_t next = 0;
  std::size_t begin = 0;
  for (const auto& slice : coded.slices) {
    if (slice.firstMb > next) {
      EXPECT_TRUE(appendSkippedSlice(layout, frameNum, next, slice.firstMb - next, picture));
    }
    const auto nal = std::span(coded.annexB).subspan(begin, slice.end - begin);
    picture.insert(picture.end(), nal.begin(), nal.begin() + 4);
    EXPECT_TRUE(renumberSlice(nal.subspan(4), layout, frameNum, picture));
    begin = slice.end;
    next = slice.firstMb + slice.count;
  }
  if (next < layout.macroblocks) {
    EXPECT_TRUE(appendSkippedSlice(layout, frameNum, next, layout.macroblocks - next, picture));
  }
  return picture;
}

class BandSlices : public ::testing::TestWithParam<BandCase> {};

TEST_P(BandSlices, DecodeToWhatTheBandsCoderDecodedAndLeaveTheRestAlone) {
  const BandCase& c = GetParam();
  const EncoderTuning tuning;
  x264_param_t p;
  ASSERT_FALSE(configureEncoder(p, settings(), tuning));
  X264Ptr stream(x264_encoder_open(&p));
  ASSERT_TRUE(stream);
  const auto headers = streamHeaders(*stream);
  ASSERT_TRUE(headers);
  const auto layout = readSkipLayout(headers->parameterSets);
  ASSERT_TRUE(layout);
  auto keyRows = KeyRows::open(settings(), tuning, *layout, std::nullopt);
  const auto area = BandCoder::areaFor(c.changes, kColumns, kRows, std::nullopt);
  ASSERT_TRUE(area);
  auto band = BandCoder::open(settings(), tuning, *layout, c.changes, *area);
  ASSERT_TRUE(keyRows && band);
  ASSERT_EQ(band->area(), *area);

  // A key picture, the band's pictures, a key picture half way (after which
  // the band starts again) and more of the band's.
  constexpr int kKeyAgain = kPictures / 2;
  FramePtr frame = makeFrame();
  ASSERT_TRUE(frame);
  std::vector<Bytes> pictures;
  std::vector<std::optional<Bytes>> byX264;  // none for key pictures
  std::vector<std::size_t> lastKey;
  const auto changed = MacroblockMap::touchedBy({{c.changes.firstColumn * kMacroblock, c.changes.firstRow * kMacroblock,
                                                  (c.changes.endColumn - c.changes.firstColumn) * kMacroblock,
                                                  (c.changes.endRow - c.changes.firstRow) * kMacroblock}},
                                                kW, kH);
  int refused = 0;
  for (int n = 0; n < kPictures; ++n) {
    draw(c, n, *frame);
    if (n == 0 || n == kKeyAgain) {
      ASSERT_FALSE(keyRows->appendKeyPicture(*frame, 26, pictures.emplace_back()));
      byX264.emplace_back();
      lastKey.push_back(pictures.size() - 1);
      if (n > 0) band->refresh();
      continue;
    }
    const auto coded = band->code(*frame, c.reachesOut || c.unhinted ? nullptr : &changed);
    if (!coded) {  // the track leaves the band here: nothing after it comes from this coder
      ++refused;
      break;
    }
    // frame_num counts modulo MaxFrameNum (7.4.3).
    const auto frameNum =
        static_cast<std::uint32_t>(pictures.size() - lastKey.back()) % (std::uint32_t{1} << layout->log2MaxFrameNum);
    pictures.push_back(pictureOf(*coded, *layout, frameNum));
    byX264.push_back(decodedByX264(*band));
    lastKey.push_back(lastKey.back());
  }
  EXPECT_EQ(refused, c.reachesOut || c.unhinted ? 1 : 0);

  const auto check =
      dovrin::test::checkH264Stream(headers->parameterSets, pictures, settings().expectedSourceFrameRate);
  EXPECT_TRUE(check.faults.empty()) << dovrin::test::describe(check);

  const auto decoded = decodeAll(headers->parameterSets, pictures);
  ASSERT_EQ(decoded.size(), pictures.size());
  for (std::size_t n = 0; n < decoded.size(); ++n) {
    if (byX264[n]) {
      EXPECT_EQ(areaOf(decoded[n], *area), *byX264[n]) << "picture " << n;
    }
    EXPECT_EQ(outsideOf(decoded[n], *area), outsideOf(decoded[lastKey[n]], *area)) << "picture " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Bands, BandSlices,
                         ::testing::Values(BandCase{"Rows", {12, 18, 0, kColumns}, 0, 3},
                                           BandCase{"RowsMovingUp", {10, 20, 0, kColumns}, 0, -5},
                                           BandCase{"RowsAtTheTop", {0, 6, 0, kColumns}, 0, 4},
                                           BandCase{"RowsAtTheBottom", {24, 30, 0, kColumns}, 0, 4},
                                           BandCase{"RowsTallerThanTheirSlices", {6, 22, 0, kColumns}, 0, 2},
                                           BandCase{"Window", {10, 20, 8, 13}, 2, 3},
                                           BandCase{"WindowMovingLeft", {10, 20, 8, 13}, -4, -1},
                                           BandCase{"WindowAtTheLeft", {10, 16, 0, 6}, 3, 1},
                                           BandCase{"WindowAtTheRight", {10, 16, 14, kColumns}, -3, 2},
                                           BandCase{"ReachingUp", {12, 18, 0, kColumns}, 0, 4, true},
                                           BandCase{"ReachingDown", {12, 18, 0, kColumns}, 0, -4, true},
                                           BandCase{"ReachingLeft", {10, 20, 8, 13}, 4, 0, true},
                                           BandCase{"ReachingRight", {10, 20, 8, 13}, -4, 0, true},
                                           BandCase{"CutInAWindow", {6, 24, 5, 16}, 2, 1, false, 8},
                                           BandCase{"WindowUnhinted", {10, 20, 8, 13}, 2, 3, false, 0, true}),
                         test::CaseName());

struct AreaCase {
  const char* name;
  int columns, rows;
  MacroblockArea changes;
  std::optional<std::uint32_t> maxSlices;
  std::optional<MacroblockArea> expected;
  std::uint32_t slices = 0;  // in a picture of the expected band
};

class BandArea : public ::testing::TestWithParam<AreaCase> {};

// Catches a band whose pictures would have more slices than the level
// allows, one widened where a slice a row fits, and a count of slices that
// misses those of the macroblocks skipped around the band.
TEST_P(BandArea, KeepsToTheSliceLimit) {
  const auto& c = GetParam();
  const auto area = BandCoder::areaFor(c.changes, c.columns, c.rows, c.maxSlices);
  ASSERT_EQ(area, c.expected);
  if (!area) return;
  EXPECT_EQ(BandCoder::slicesIn(*area, c.columns, c.rows), c.slices);
  if (c.maxSlices) {
    EXPECT_LE(c.slices, *c.maxSlices);
  }
}

// 1280x720 is 80 × 45 macroblocks, 1920x1080 120 × 68; a 640x400 video is 40 × 25.
INSTANTIATE_TEST_SUITE_P(
    Areas, BandArea,
    ::testing::Values(
        AreaCase{"NoLimit", 80, 45, {10, 35, 20, 60}, std::nullopt, MacroblockArea{7, 38, 17, 63}, 63},
        // A slice for each of 31 rows, 30 between them and one before and after: 63.
        AreaCase{"WholeRowsAt720p30", 80, 45, {10, 35, 20, 60}, 60, MacroblockArea{7, 38, 0, 80}, 13},
        AreaCase{"NarrowFitsAt1080p30", 120, 68, {10, 35, 20, 60}, 136, MacroblockArea{7, 38, 17, 63}, 63},
        // A tall window: 68 rows of slices, 67 between, one before and one after.
        AreaCase{"TallWindowAt1080p30", 120, 68, {2, 65, 40, 80}, 136, MacroblockArea{0, 68, 0, 120}, 23},
        AreaCase{"TallWindowAt1080p60", 120, 68, {2, 65, 40, 80}, 362, MacroblockArea{0, 68, 37, 83}, 137},
        AreaCase{"AtTheLeftEdge", 80, 45, {10, 20, 0, 30}, 60, MacroblockArea{7, 23, 0, 33}, 33},
        AreaCase{"NotEvenWholeRows", 80, 45, {10, 35, 20, 60}, 12, std::nullopt},
        AreaCase{"ChangesOutsideThePicture", 80, 45, {40, 50, 20, 60}, 60, std::nullopt}),
    test::CaseName());

}  // namespace
}  // namespace dovrin::writer
