// A band's slices, written into whole pictures as the track writes them,
// must decode to exactly what the band's own x264 decoded: anything else
// drifts until the next key picture.
#include "platform/linux/media/band_coder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/media/h264_track.h"
#include "platform/linux/media/key_rows.h"
#include "support/case_name.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace dovrin::platform::media {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::PrintTo;

// With macroblocks of 16 pixels the picture has 30 rows, numbered 0 to 29, so a band that ends at
// row 30 reaches the bottom.
constexpr int kW = 320, kH = 480, kColumns = kW / kMacroblock, kRows = kH / kMacroblock;
constexpr int kPictures = 40;

// One band and how its texture moves. The rows are half-open: 12 to 18 means rows 12 through 17.
struct BandCase {
  const char* name;
  int first, end;  // the rows that change, in macroblocks
  int dy;          // how far the texture moves down each picture, in pixels: towards the band's edges
  // The texture fills the band's margins too, and x264 is not told where it
  // changes: its motion reaches past the band, and such a picture is refused.
  bool reachesOut = false;
};

VideoSettings settings() {
  VideoSettings s;
  s.width = kW;
  s.height = kH;
  s.averageBitRate = 3'000'000;
  s.expectedSourceFrameRate = 30;
  // Well above the 40 pictures of a run, so the interval does not end within it.
  s.maxKeyFrameInterval = 300;
  return s;
}

struct FrameDeleterForTest {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleterForTest>;

// Format and size must be set before av_frame_get_buffer, which works out the planes from them;
// alignment 0 lets FFmpeg choose the line size. Returns null if the buffer cannot be had.
Frame makeFrame() {
  Frame f(av_frame_alloc());
  f->format = AV_PIX_FMT_YUV420P;
  f->width = kW;
  f->height = kH;
  if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
  return f;
}

// A still desktop of stripes and gradients (so that reading past the band
// shows), with a textured, noisy picture moving inside rows [first, end).
void draw(const BandCase& c, int n, AVFrame& f) {
  // Seeded from the picture number alone: each picture has its own noise, and every run draws the
  // same ones.
  std::uint32_t noise = 777u + static_cast<std::uint32_t>(n) * 7919u;
  const int margin = c.reachesOut ? BandCoder::kMargin : 0;
  // Pixel rows of the moving texture, widened by the margin when asked and kept inside the
  // picture.
  const int first = std::max(c.first - margin, 0) * kMacroblock, end = std::min(c.end + margin, kRows) * kMacroblock;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // Stripes six rows high, 210 and 40 in turn, plus a ramp that rises from 0 to 39 across the
      // width.
      int value = (y / 6 % 2 ? 40 : 210) + x / 8;
      if (y >= first && y < end) {
        // Shifts the texture down by dy each picture: with dy = 3, row 206 of picture 2 takes v =
        // 200, the value row 200 had in picture 0.
        const double v = y - c.dy * n;
        noise = noise * 1103515245u + 12345u;
        // The top four bits of the noise give 0 to 15, so the pixel moves by -8 to 7. This keeps
        // the texture from being predicted perfectly.
        value = static_cast<int>(128 + 70 * std::sin(x / 6.0) * std::cos(v / 9.0) + 30 * std::sin((x + v) / 4.0)) +
                static_cast<int>(noise >> 28) - 8;
      }
      f.data[0][y * f.linesize[0] + x] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
    }
  for (int plane = 1; plane < 3; ++plane)
    for (int y = 0; y < kH / 2; ++y)
      for (int x = 0; x < kW / 2; ++x) {
        // Chroma has half the rows, so row y stands for luma row 2 * y.
        const bool band = 2 * y >= first && 2 * y < end;
        const double v = 2 * y - (band ? c.dy * n : 0);
        // The first chroma plane depends on x alone and stays still; only the second moves with
        // the texture.
        f.data[plane][y * f.linesize[plane] + x] =
            static_cast<std::uint8_t>(128 + 60 * std::sin((plane == 1 ? x : x + v) / 7.0));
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
  // Set before the decoder is opened, as FFmpeg requires; one thread avoids the delay of frame
  // threading.
  ctx->thread_count = 1;
  // An empty result cannot match the number of pictures, so the caller's size check reports this
  // failure.
  if (avcodec_open2(ctx.get(), ctx->codec, nullptr) < 0) return out;
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  Frame frame(av_frame_alloc());
  // Takes every picture the decoder has ready, until it asks for more data or reports the end.
  const auto receive = [&] {
    while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
      Bytes i420;
      for (int plane = 0; plane < 3; ++plane)
        for (int y = 0; y < (plane ? kH / 2 : kH); ++y) {
          // Lines may be padded past the picture's width, so each is copied alone and without its
          // padding.
          const std::uint8_t* row = frame->data[plane] + y * frame->linesize[plane];
          i420.insert(i420.end(), row, row + (plane ? kW / 2 : kW));
        }
      out.push_back(std::move(i420));
    }
  };
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    // The parameter sets go ahead of the first picture only; the decoder keeps them for the rest.
    Bytes data = i == 0 ? headers : Bytes{};
    data.insert(data.end(), pictures[i].begin(), pictures[i].end());
    packet->data = data.data();
    packet->size = static_cast<int>(data.size());
    if (avcodec_send_packet(ctx.get(), packet.get()) < 0) return {};
    receive();
  }
  // A null packet drains the decoder: pictures it still holds back come out in the last receive.
  avcodec_send_packet(ctx.get(), nullptr);
  receive();
  return out;
}

// x264's own decoding of the band as I420 rows of the whole picture, from the band's first row.
Bytes bandDecodedByX264(const BandCoder& band) {
  const x264_image_t& img = band.lastDecoded();
  const int rows = (band.endRow() - band.firstRow()) * kMacroblock;
  Bytes out;
  for (int y = 0; y < rows; ++y)
    out.insert(out.end(), img.plane[0] + y * img.i_stride[0], img.plane[0] + y * img.i_stride[0] + kW);
  // x264 keeps both chroma components interleaved in one plane, at 2 * x and 2 * x + 1. Walking it
  // once per component puts them in I420 order.
  for (int component = 0; component < 2; ++component)
    for (int y = 0; y < rows / 2; ++y)
      for (int x = 0; x < kW / 2; ++x) out.push_back(img.plane[1][y * img.i_stride[1] + 2 * x + component]);
  return out;
}

// The same rows of a decoded I420 picture.
Bytes rowsOf(const Bytes& i420, int firstRow, int endRow) {
  Bytes out;
  const auto lumaFirst = static_cast<std::size_t>(firstRow * kMacroblock * kW);
  const auto lumaEnd = static_cast<std::size_t>(endRow * kMacroblock * kW);
  out.insert(out.end(), i420.begin() + static_cast<std::ptrdiff_t>(lumaFirst),
             i420.begin() + static_cast<std::ptrdiff_t>(lumaEnd));
  for (int component = 0; component < 2; ++component) {
    // Start of each chroma plane: 320 * 480 = 153600 for the first, 38400 later for the second.
    const auto base = static_cast<std::size_t>(kW * kH + component * (kW / 2) * (kH / 2));
    // The same rows take a quarter of the bytes in a chroma plane: row 12 starts at luma byte
    // 61440 and chroma byte 15360.
    out.insert(out.end(), i420.begin() + static_cast<std::ptrdiff_t>(base + lumaFirst / 4),
               i420.begin() + static_cast<std::ptrdiff_t>(base + lumaEnd / 4));
  }
  return out;
}

// The picture with every macroblock outside the band's rows taken as it was.
Bytes outsideOf(Bytes i420, const BandCoder& band) {
  const auto lumaFirst = static_cast<std::size_t>(band.firstRow() * kMacroblock * kW);
  const auto lumaEnd = static_cast<std::size_t>(band.endRow() * kMacroblock * kW);
  // The parameter is a copy, so the band can be blanked in it. Two results then compare equal
  // exactly when the pictures agree outside the band.
  std::fill(i420.begin() + static_cast<std::ptrdiff_t>(lumaFirst), i420.begin() + static_cast<std::ptrdiff_t>(lumaEnd),
            0);
  for (int component = 0; component < 2; ++component) {
    const auto base = static_cast<std::size_t>(kW * kH + component * (kW / 2) * (kH / 2));
    std::fill(i420.begin() + static_cast<std::ptrdiff_t>(base + lumaFirst / 4),
              i420.begin() + static_cast<std::ptrdiff_t>(base + lumaEnd / 4), 0);
  }
  return i420;
}

class BandSlices : public ::testing::TestWithParam<BandCase> {};

TEST_P(BandSlices, DecodeToWhatTheBandsCoderDecodedAndLeaveTheRestAlone) {
  const BandCase& c = GetParam();
  const EncoderTuning tuning;
  x264_param_t p;
  ASSERT_FALSE(configureEncoder(p, settings(), tuning));
  // Opened for its headers alone. The layout read from them is what the key rows, the band and the
  // skipped slices are all written against.
  X264Ptr stream(x264_encoder_open(&p));
  ASSERT_TRUE(stream);
  const auto headers = streamHeaders(*stream);
  ASSERT_TRUE(headers);
  const auto layout = readSkipLayout(headers->parameterSets);
  ASSERT_TRUE(layout);
  auto keyRows = KeyRows::open(settings(), tuning, *layout);
  auto band = BandCoder::open(settings(), tuning, *layout, c.first, c.end);
  ASSERT_TRUE(keyRows && band);

  Frame frame = makeFrame();
  ASSERT_TRUE(frame);
  draw(c, 0, *frame);
  std::vector<Bytes> pictures(1), byX264;
  // The key picture is put together from top to bottom: rows above the band, the band's own
  // slices, then the rows below.
  ASSERT_FALSE(keyRows->appendKeyRows(*frame, 26, 0, band->firstRow(), true, pictures[0]));
  // Slices of one IDR picture must share their idr_pic_id, or a decoder takes them for different
  // pictures.
  const auto key = band->codeKey(*frame, KeyRows::kIdrPicId);
  ASSERT_TRUE(key);
  pictures[0].insert(pictures[0].end(), key->begin(), key->end());
  ASSERT_FALSE(keyRows->appendKeyRows(*frame, 26, band->endRow(), kRows, false, pictures[0]));
  // Copied at once, since the next picture coded replaces what lastDecoded gives.
  byX264.push_back(bandDecodedByX264(*band));

  const auto changed =
      MacroblockMap::touchedBy({{0, c.first * kMacroblock, kW, (c.end - c.first) * kMacroblock}}, kW, kH);
  int refused = 0;
  for (int n = 1; n < kPictures; ++n) {
    draw(c, n, *frame);
    const auto slices = band->codeInter(*frame, c.reachesOut ? nullptr : &changed);
    if (!slices) {  // the track leaves the band here: nothing after it comes from this coder
      ++refused;
      break;
    }
    EXPECT_GT(slices->ends.size(), 1u) << "slices of a few rows each";
    // The key picture is 0 and each later one counts up by one. All slices of a picture, skipped
    // or coded, get the same number.
    const auto frameNum = static_cast<std::uint32_t>(n);
    Bytes& picture = pictures.emplace_back();
    // A picture must cover all its macroblocks; those above the band are skipped, which repeats
    // the previous picture.
    if (band->firstMacroblock() > 0) appendSkippedSlice(*layout, frameNum, 0, band->firstMacroblock(), picture);
    std::size_t begin = 0;
    // Each entry is the offset where a slice ends, so a slice runs from the previous end to its
    // own. The four bytes of start code are copied as they are, and only what follows is rewritten
    // with this picture's number.
    for (const std::size_t end : slices->ends) {
      const auto slice = std::span(slices->annexB).subspan(begin, end - begin);
      picture.insert(picture.end(), slice.begin(), slice.begin() + 4);
      ASSERT_TRUE(renumberSlice(slice.subspan(4), *layout, frameNum, picture));
      begin = end;
    }
    const std::uint32_t bandEnd = band->firstMacroblock() + band->macroblocks();
    if (bandEnd < layout->macroblocks)
      appendSkippedSlice(*layout, frameNum, bandEnd, layout->macroblocks - bandEnd, picture);
    byX264.push_back(bandDecodedByX264(*band));
  }
  // The loop stops at the first refusal, so a band that reaches out must be refused exactly once
  // and the others not at all.
  EXPECT_EQ(refused, c.reachesOut ? 1 : 0);

  const auto decoded = decodeAll(headers->parameterSets, pictures);
  // Must hold before the comparison, which indexes both lists by picture.
  ASSERT_EQ(decoded.size(), pictures.size());
  for (std::size_t n = 0; n < decoded.size(); ++n) {
    // Compared byte for byte, since even a difference of one would be carried on by later
    // predictions.
    EXPECT_EQ(rowsOf(decoded[n], band->firstRow(), band->endRow()), byX264[n]) << "picture " << n;
    // Nothing outside the band changes after the key picture, so each picture is held against the
    // first one.
    EXPECT_EQ(outsideOf(decoded[n], *band), outsideOf(decoded[0], *band)) << "picture " << n;
  }
}

// The bands at the top and bottom need no skipped slice on that side. In ReachingUp the texture
// moves down 4 pixels a picture, so the band's first lines are best predicted from lines above it;
// ReachingDown is the mirror image.
INSTANTIATE_TEST_SUITE_P(Bands, BandSlices,
                         ::testing::Values(BandCase{"Middle", 12, 18, 3}, BandCase{"MovingUp", 10, 20, -5},
                                           BandCase{"AtTheTop", 0, 6, 4}, BandCase{"AtTheBottom", 24, 30, 4},
                                           BandCase{"TallerThanItsSlices", 6, 22, 2},
                                           BandCase{"ReachingUp", 12, 18, 4, true},
                                           BandCase{"ReachingDown", 12, 18, -4, true}),
                         test::CaseName());

}  // namespace
}  // namespace dovrin::platform::media
