// SPDX-License-Identifier: GPL-2.0-or-later
// Motion read from x264's slices against the motion FFmpeg's decoder reports.
#include "writer/h264/slice_motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/case_name.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/motion_vector.h>
#include <x264.h>
}

namespace dovrin::writer {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::PrintTo;

struct EncoderCase {
  const char* name;
  int width, height;
  int kbitPerSecond;        // low: coarse quantisers and few coefficients; high: blocks full of them
  int dx, dy;               // how far the texture moves each picture, in pixels
  bool rightStill = false;  // the right half a still, noiseless picture: skipped next to moving macroblocks
};

// A textured picture that moves by (dx, dy) each picture, with a square of
// new content that jumps around (intra macroblocks) and some noise (residuals).
void drawPicture(const EncoderCase& c, int n, std::vector<std::uint8_t>& i420) {
  const int w = c.width, h = c.height;
  i420.assign(static_cast<std::size_t>(w * h * 3 / 2), 128);
  std::uint32_t noise = 12345u + static_cast<std::uint32_t>(n) * 7919u;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (c.rightStill && x >= w / 2) {
        i420[static_cast<std::size_t>(y * w + x)] = static_cast<std::uint8_t>(64 + (x * 7 + y * 3) % 128);
        continue;
      }
      const double u = x + c.dx * n, v = y + c.dy * n;
      double value = 128 + 60 * std::sin(u / 7.0) * std::cos(v / 11.0) + 40 * std::sin((u + v) / 5.0);
      noise = noise * 1103515245u + 12345u;
      value += static_cast<int>(noise >> 28) - 8;
      const int sx = (n * 37) % (w - 32), sy = (n * 23) % (h - 32);
      if (x >= sx && x < sx + 32 && y >= sy && y < sy + 32) value = (x * 13 + y * 29 + n * 50) % 256;
      i420[static_cast<std::size_t>(y * w + x)] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
    }
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      const bool still = c.rightStill && 2 * x >= w / 2;
      const double u = 2 * x + (still ? 0 : c.dx * n), v = 2 * y + (still ? 0 : c.dy * n);
      i420[static_cast<std::size_t>(w * h + y * w / 2 + x)] = static_cast<std::uint8_t>(128 + 50 * std::sin(u / 9.0));
      i420[static_cast<std::size_t>(w * h * 5 / 4 + y * w / 2 + x)] =
          static_cast<std::uint8_t>(128 + 50 * std::cos(v / 13.0));
    }
}

struct X264Closer {
  void operator()(x264_t* h) const { x264_encoder_close(h); }
};

// The Annex B parameter sets and each picture's NAL units (without start
// codes) as x264 makes them with the recorder's kind of settings.
struct Encoded {
  Bytes headers;
  std::vector<std::vector<Bytes>> pictures;
};

Bytes withoutStartCode(const x264_nal_t& nal) {
  const std::uint8_t* p = nal.p_payload;
  int skip = p[2] == 1 ? 3 : 4;
  return Bytes(p + skip, p + nal.i_payload);
}

Encoded encode(const EncoderCase& c, int pictures) {
  x264_param_t p;
  x264_param_default_preset(&p, "superfast", nullptr);
  p.i_csp = X264_CSP_I420;
  p.i_width = c.width;
  p.i_height = c.height;
  p.i_fps_num = 30;
  p.i_fps_den = 1;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = c.kbitPerSecond;
  p.i_bframe = 0;
  p.i_keyint_max = 20;
  p.i_threads = 2;
  p.b_repeat_headers = 0;
  p.b_annexb = 1;
  p.i_log_level = X264_LOG_NONE;
  x264_param_apply_profile(&p, "baseline");
  std::unique_ptr<x264_t, X264Closer> h(x264_encoder_open(&p));
  EXPECT_TRUE(h);
  Encoded out;
  if (!h) return out;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_encoder_headers(h.get(), &nals, &count);
  for (int i = 0; i < count; ++i)
    if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS)
      out.headers.insert(out.headers.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
  std::vector<std::uint8_t> frame;
  const auto take = [&](int got) {
    if (got <= 0) return;
    std::vector<Bytes> units;
    for (int i = 0; i < count; ++i)
      if (nals[i].i_type == NAL_SLICE || nals[i].i_type == NAL_SLICE_IDR) units.push_back(withoutStartCode(nals[i]));
    out.pictures.push_back(std::move(units));
  };
  x264_picture_t in, pic;
  for (int n = 0; n < pictures; ++n) {
    drawPicture(c, n, frame);
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = frame.data();
    in.img.plane[1] = frame.data() + c.width * c.height;
    in.img.plane[2] = frame.data() + c.width * c.height * 5 / 4;
    in.img.i_stride[0] = c.width;
    in.img.i_stride[1] = in.img.i_stride[2] = c.width / 2;
    in.i_pts = n;
    take(x264_encoder_encode(h.get(), &nals, &count, &in, &pic));
  }
  while (x264_encoder_delayed_frames(h.get()) > 0) take(x264_encoder_encode(h.get(), &nals, &count, nullptr, &pic));
  return out;
}

struct CodecContextCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

// Each picture's motion as FFmpeg's decoder reports it, by macroblock address.
std::vector<std::vector<MacroblockMotion>> decodedMotion(const Encoded& e, int mbWidth, int mbHeight) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  std::unique_ptr<AVCodecContext, CodecContextCloser> ctx(avcodec_alloc_context3(codec));
  ctx->flags2 |= AV_CODEC_FLAG2_EXPORT_MVS;
  ctx->thread_count = 1;
  EXPECT_EQ(avcodec_open2(ctx.get(), codec, nullptr), 0);
  std::vector<std::vector<MacroblockMotion>> out;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  const auto receive = [&] {
    while (avcodec_receive_frame(ctx.get(), frame) == 0) {
      std::vector<MacroblockMotion> motion(static_cast<std::size_t>(mbWidth * mbHeight));
      if (const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_MOTION_VECTORS)) {
        const auto* mv = reinterpret_cast<const AVMotionVector*>(sd->data);
        for (std::size_t i = 0; i < sd->size / sizeof(AVMotionVector); ++i) {
          EXPECT_EQ(mv[i].w, 16);
          EXPECT_EQ(mv[i].h, 16);
          const int x = (mv[i].dst_x - 8) / 16, y = (mv[i].dst_y - 8) / 16;
          motion[static_cast<std::size_t>(y * mbWidth + x)] = {true, mv[i].motion_x * 4 / mv[i].motion_scale,
                                                               mv[i].motion_y * 4 / mv[i].motion_scale};
        }
      }
      out.push_back(std::move(motion));
    }
  };
  bool first = true;
  for (const auto& picture : e.pictures) {
    Bytes annexB = first ? e.headers : Bytes{};
    first = false;
    for (const auto& unit : picture) {
      annexB.insert(annexB.end(), {0, 0, 0, 1});
      annexB.insert(annexB.end(), unit.begin(), unit.end());
    }
    av_new_packet(packet, static_cast<int>(annexB.size()));
    std::copy(annexB.begin(), annexB.end(), packet->data);
    EXPECT_EQ(avcodec_send_packet(ctx.get(), packet), 0);
    av_packet_unref(packet);
    receive();
  }
  avcodec_send_packet(ctx.get(), nullptr);
  receive();
  av_packet_free(&packet);
  av_frame_free(&frame);
  return out;
}

class SliceMotion : public testing::TestWithParam<EncoderCase> {};

// Catches a vector predicted or read wrong, and any misstep in reading the
// residual that follows it, which would leave the rest of the slice read as
// nonsense: every macroblock of every picture is compared.
TEST_P(SliceMotion, MatchesWhatTheDecoderReports) {
  const auto& c = GetParam();
  const int mbWidth = c.width / 16, mbHeight = c.height / 16;
  const Encoded e = encode(c, 40);
  const auto layout = readParameterSets(e.headers);
  ASSERT_TRUE(layout);
  const auto decoded = decodedMotion(e, mbWidth, mbHeight);
  ASSERT_EQ(decoded.size(), e.pictures.size());
  int inter = 0;
  for (std::size_t n = 0; n < e.pictures.size(); ++n) {
    ASSERT_EQ(e.pictures[n].size(), 1u) << "picture " << n;
    const auto read = readSliceMotion(e.pictures[n][0], *layout, mbWidth);
    ASSERT_TRUE(read) << "picture " << n;
    ASSERT_EQ(read->size(), decoded[n].size());
    for (std::size_t a = 0; a < read->size(); ++a) {
      MacroblockMotion vector = (*read)[a];
      vector.codedBlocks = 0;  // the decoder does not tell
      ASSERT_EQ(vector, decoded[n][a]) << "picture " << n << " macroblock " << a;
      inter += (*read)[a].inter;
    }
  }
  EXPECT_GT(inter, 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, SliceMotion,
                         testing::Values(EncoderCase{"CoarseMovingDown", 320, 192, 150, 2, 3},
                                         EncoderCase{"FineMovingUp", 320, 192, 20000, -3, -5},
                                         EncoderCase{"FineStill", 256, 128, 8000, 0, 0},
                                         EncoderCase{"HalfStillBesideMoving", 320, 64, 2000, 4, 0, true}),
                         test::CaseName());

struct ReachCase {
  const char* name;
  std::vector<MacroblockMotion> motion;  // a picture two macroblocks wide
  std::optional<LinesRead> rows;
  std::optional<LinesRead> columns;
};

class Reach : public testing::TestWithParam<ReachCase> {};

// Catches a filter reach left out or a vector rounded the wrong way, which
// would let prediction read rows or columns it was thought not to.
TEST_P(Reach, CoversEveryLinePredictionReads) {
  EXPECT_EQ(rowsRead(GetParam().motion, 2), GetParam().rows);
  EXPECT_EQ(columnsRead(GetParam().motion, 2), GetParam().columns);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Reach,
    testing::Values(ReachCase{"NoInter", {{}, {}}, std::nullopt, std::nullopt},
                    ReachCase{
                        "StillCopiesItsOwnRows", {{true, 0, 0}, {}, {true, 0, 0}}, LinesRead{0, 31}, LinesRead{0, 15}},
                    ReachCase{"WholeSamplesUp", {{}, {}, {true, 0, -64}}, LinesRead{0, 15}, LinesRead{0, 15}},
                    // A quarter sample up: six luma taps from two rows above; chroma's eighth reaches a row below.
                    ReachCase{"QuarterUp", {{true, 0, -1}}, LinesRead{-3, 17}, LinesRead{0, 15}},
                    ReachCase{"HalfDown", {{true, 0, 2}}, LinesRead{-2, 18}, LinesRead{0, 15}},
                    // Two whole luma samples are one whole chroma sample: no taps at all.
                    ReachCase{"TwoWholeDown", {{true, 3, 8}}, LinesRead{2, 17}, LinesRead{-2, 18}},
                    ReachCase{"OneWholeDownIsHalfAChromaSample", {{true, 0, 4}}, LinesRead{0, 17}, LinesRead{0, 15}},
                    // The second column: a quarter sample left reaches into the first.
                    ReachCase{"QuarterLeftOfTheSecondColumn", {{}, {true, -1, 0}}, LinesRead{0, 15}, LinesRead{13, 33}},
                    ReachCase{"WholeRightOfTheSecondColumn", {{}, {true, 8, 0}}, LinesRead{0, 15}, LinesRead{18, 33}}),
    test::CaseName());

}  // namespace
}  // namespace dovrin::writer
