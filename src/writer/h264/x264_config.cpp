// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/h264/x264_config.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>

#include "writer/av_log.h"
#include "writer/h264/macroblocks.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

namespace dovrin::writer {
namespace {

// x264's errors go where FFmpeg's do, so a failing call can say why.
void onEncoderLog(void*, int level, const char* format, va_list args) {
  if (level > X264_LOG_ERROR) return;
  av_vlog(nullptr, AV_LOG_ERROR, format, args);
}

int clampToInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, 1, INT_MAX));
}

// Settings of a coder whose pictures are parts of the stream's: each comes
// back from the call that takes it, and its errors are the track's to report.
void partOfStream(x264_param_t& p, int width, int height) {
  p.i_width = width;
  p.i_height = height;
  p.i_threads = 1;
  p.b_sliced_threads = 0;
  p.b_vfr_input = 0;  // else x264 holds a picture back to learn its duration
  p.i_log_level = X264_LOG_NONE;
}

}  // namespace

// The encoder's settings: the preset's analysis, Constrained Baseline, the
// average bit rate as an ABR target, no B-frames, and frame n at pts n.
std::optional<std::string> configureEncoder(x264_param_t& p, const platform::VideoSettings& s,
                                            const EncoderTuning& tuning) {
  if (x264_param_default_preset(&p, tuning.preset.c_str(), nullptr) < 0)
    return "x264 has no preset \"" + tuning.preset + "\"";
  p.pf_log = onEncoderLog;
  p.i_log_level = X264_LOG_ERROR;
  p.i_csp = X264_CSP_I420;
  p.i_width = static_cast<int>(s.width);
  p.i_height = static_cast<int>(s.height);
  const int fps = static_cast<int>(s.expectedSourceFrameRate);
  p.i_fps_num = fps;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;  // frame n has pts n: no time is rounded
  p.i_timebase_den = fps;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = clampToInt(s.averageBitRate / 1000);  // kbit/s
  if (s.maxKeyFrameInterval > 0) p.i_keyint_max = clampToInt(s.maxKeyFrameInterval);
  p.i_bframe = 0;  // presentation order is coding order
  p.vui.b_fullrange = 0;
  p.vui.i_colmatrix = AVCOL_SPC_SMPTE170M;  // H.264 and FFmpeg number these alike
  p.vui.i_colorprim = AVCOL_PRI_BT709;      // screens show sRGB, whose primaries these are
  p.vui.i_transfer = AVCOL_TRC_IEC61966_2_1;
  p.i_threads = tuning.threads;
  p.b_sliced_threads = tuning.slicedThreads ? 1 : 0;
  // No pictures queued ahead for a lookahead thread: with no B-frames and no
  // rate-control lookahead it has nothing to look at there, and each picture
  // it holds is about 5 MB at 1080p. The stream is the same.
  p.i_sync_lookahead = 0;
  p.b_repeat_headers = 0;  // SPS and PPS go in the avcC
  p.b_annexb = 1;
  p.analyse.b_mb_info = 1;                           // a repeated picture comes with its macroblocks marked unchanged
  if (x264_param_apply_profile(&p, "baseline") < 0)  // x264's baseline is Constrained Baseline
    return std::string("x264 cannot apply the baseline profile");
  return std::nullopt;
}

std::optional<std::string> configureBandEncoder(x264_param_t& p, const platform::VideoSettings& s,
                                                const EncoderTuning& tuning, int width, int height, int motionRange,
                                                int sliceMacroblocks) {
  if (auto why = configureEncoder(p, s, tuning)) return why;
  partOfStream(p, width, height);
  p.analyse.i_mv_range = motionRange;
  p.i_slice_max_mbs = sliceMacroblocks;
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;  // intra pictures come when asked for
  return std::nullopt;
}

std::optional<std::string> configureRowEncoder(x264_param_t& p, const platform::VideoSettings& s,
                                               const EncoderTuning& tuning, int rows) {
  if (auto why = configureEncoder(p, s, tuning)) return why;
  partOfStream(p, static_cast<int>(s.width), rows * kMacroblock);
  p.i_keyint_max = 1;              // every group its own key picture
  p.rc.i_rc_method = X264_RC_CQP;  // each group at the quantiser asked for
  p.rc.i_qp_constant = 26;
  p.analyse.b_mb_info = 0;  // no hints: every row is coded whole
  return std::nullopt;
}

std::optional<std::string> restatingMismatch(const SkipLayout& from, const SkipLayout& to) {
  const auto differs = [](const char* field, auto a, auto b) -> std::optional<std::string> {
    if (a == b) return std::nullopt;
    return std::string(field) + " is " + std::to_string(a) + " where the stream has " + std::to_string(b);
  };
  // SPS (7.3.2.1.1): how pictures are ordered and whether they are frames.
  if (auto d = differs("pic_order_cnt_type", from.picOrderCntType, to.picOrderCntType)) return d;
  if (auto d = differs("frame_mbs_only_flag", from.frameMbsOnly, to.frameMbsOnly)) return d;
  // PPS (7.3.2.2): what the slice header holds and how macroblocks are read and predicted.
  if (auto d = differs("entropy_coding_mode_flag", from.cabac, to.cabac)) return d;
  if (auto d = differs("num_ref_idx_l0_default_active_minus1", from.defaultActiveReferences - 1,
                       to.defaultActiveReferences - 1))
    return d;
  if (auto d = differs("weighted_pred_flag", from.weightedPrediction, to.weightedPrediction)) return d;
  if (auto d = differs("weighted_bipred_idc", from.weightedBipredIdc, to.weightedBipredIdc)) return d;
  if (auto d = differs("pic_init_qs_minus26", from.picInitQs - 26, to.picInitQs - 26)) return d;
  if (auto d = differs("chroma_qp_index_offset", from.chromaQpOffset, to.chromaQpOffset)) return d;
  if (auto d = differs("deblocking_filter_control_present_flag", from.deblockingControl, to.deblockingControl))
    return d;
  if (auto d = differs("constrained_intra_pred_flag", from.constrainedIntra, to.constrainedIntra)) return d;
  if (auto d = differs("redundant_pic_cnt_present_flag", from.redundantPicCount, to.redundantPicCount)) return d;
  if (auto d = differs("transform_8x8_mode_flag", from.transform8x8, to.transform8x8)) return d;
  if (auto d = differs("second_chroma_qp_index_offset", from.secondChromaQpOffset, to.secondChromaQpOffset)) return d;
  return std::nullopt;
}

platform::Result<RestatingEncoder> openRestatingEncoder(const x264_param_t& p, const SkipLayout& stream,
                                                        const std::string& what) {
  x264_param_t copy = p;  // x264 takes a pointer it may adjust
  X264Ptr encoder(x264_encoder_open(&copy));
  if (!encoder) return platform::Error{"x264 refused the settings of " + what};
  const auto headers = streamHeaders(*encoder);
  if (!headers) return platform::Error{"x264 made no stream headers for " + what};
  const auto layout = readParameterSets(headers->parameterSets);
  if (!layout) return platform::Error{"the parameter sets x264 made for " + what + " cannot be read"};
  if (auto why = restatingMismatch(*layout, stream))
    return platform::Error{"the slices of " + what + " cannot go into the stream: " + *why};
  return RestatingEncoder{std::move(encoder), *layout};
}

}  // namespace dovrin::writer
