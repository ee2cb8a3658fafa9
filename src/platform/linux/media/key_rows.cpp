#include "platform/linux/media/key_rows.h"

#include <algorithm>
#include <cstring>

namespace dovrin::platform::media {
std::unique_ptr<KeyRows> KeyRows::open(const VideoSettings& settings, const EncoderTuning& tuning,
                                       const SkipLayout& stream) {
  x264_param_t p;
  if (x264_param_default_preset(&p, tuning.preset.c_str(), nullptr) < 0) return nullptr;
  p.i_log_level = X264_LOG_NONE;
  p.i_csp = X264_CSP_I420;
  p.i_width = static_cast<int>(settings.width);
  p.i_height = kMacroblock;
  p.i_fps_num = static_cast<int>(std::max<std::int64_t>(settings.expectedSourceFrameRate, 1));
  p.i_fps_den = 1;
  p.i_keyint_max = 1;  // every row its own key picture
  p.i_bframe = 0;
  p.i_threads = 1;  // a row at a time, returned at once
  p.i_sync_lookahead = 0;
  p.b_vfr_input = 0;
  p.rc.i_rc_method = X264_RC_CQP;  // each row at the quantiser asked for
  p.rc.i_qp_constant = 26;
  p.b_repeat_headers = 0;
  p.b_annexb = 1;
  p.vui.b_fullrange = 0;
  if (x264_param_apply_profile(&p, "baseline") < 0) return nullptr;
  X264Ptr encoder(x264_encoder_open(&p));
  if (!encoder) return nullptr;
  const auto headers = streamHeaders(*encoder);
  if (!headers) return nullptr;
  const auto rows = readParameterSets(headers->parameterSets);
  if (!rows || rows->deblockingControl != stream.deblockingControl || rows->chromaQpOffset != stream.chromaQpOffset)
    return nullptr;
  std::unique_ptr<KeyRows> keyRows(new KeyRows(settings, stream, *rows));
  keyRows->encoder_ = std::move(encoder);
  return keyRows;
}

KeyRows::KeyRows(const VideoSettings& settings, const SkipLayout& stream, const SkipLayout& rows)
    : width_(static_cast<int>(settings.width)),
      height_(static_cast<int>(settings.height)),
      stream_(stream),
      rows_(rows),
      slices_(static_cast<std::size_t>((settings.height + kMacroblock - 1) / kMacroblock)) {}

KeyRows::~KeyRows() = default;

void KeyRows::changed(const MacroblockMap& map) {
  for (int row = 0; row < map.rows() && row < static_cast<int>(slices_.size()); ++row) {
    const MacroblockMap::Span touched = map.span(row);
    if (touched.first != touched.end) slices_[static_cast<std::size_t>(row)].clear();
  }
}

void KeyRows::changedEverywhere() {
  for (auto& slice : slices_) slice.clear();
}

std::optional<Error> KeyRows::appendKeyPicture(const AVFrame& frame, int qp, std::vector<std::uint8_t>& out) {
  for (int row = 0; row < rows(); ++row) {
    auto& slice = slices_[static_cast<std::size_t>(row)];
    if (slice.empty())
      if (auto err = codeRow(frame, row, qp)) return err;
    out.insert(out.end(), slice.begin(), slice.end());
  }
  return std::nullopt;
}

std::optional<Error> KeyRows::codeRow(const AVFrame& frame, int row, int qp) {
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  const bool whole = (row + 1) * kMacroblock <= height_;
  if (!whole) padded_.clear();
  for (int plane = 0; plane < 3; ++plane) {
    const int lines = plane == 0 ? kMacroblock : kMacroblock / 2;
    const int first = row * lines;
    if (whole) {
      in.img.plane[plane] = frame.data[plane] + static_cast<std::ptrdiff_t>(first) * frame.linesize[plane];
      in.img.i_stride[plane] = frame.linesize[plane];
      continue;
    }
    // Past the picture's edge its last line repeats, as the encoder pads it.
    const int last = planeExtent(height_, plane) - 1;
    const auto bytes = static_cast<std::size_t>(frame.linesize[plane]);
    const std::size_t at = padded_.size();
    padded_.resize(at + bytes * static_cast<std::size_t>(lines));
    for (int y = 0; y < lines; ++y)
      std::memcpy(padded_.data() + at + bytes * static_cast<std::size_t>(y),
                  frame.data[plane] + static_cast<std::ptrdiff_t>(std::min(first + y, last)) * frame.linesize[plane],
                  bytes);
    in.img.i_stride[plane] = frame.linesize[plane];
  }
  if (!whole) {
    const auto luma = static_cast<std::size_t>(frame.linesize[0]) * kMacroblock;
    const auto chroma = static_cast<std::size_t>(frame.linesize[1]) * (kMacroblock / 2);
    in.img.plane[0] = padded_.data();
    in.img.plane[1] = padded_.data() + luma;
    in.img.plane[2] = padded_.data() + luma + chroma;
  }
  in.i_pts = pts_++;
  in.i_type = X264_TYPE_IDR;
  in.i_qpplus1 = std::clamp(qp, 0, 51) + 1;

  x264_picture_t coded;
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_encode(encoder_.get(), &nals, &count, &in, &coded) < 0 || count <= 0)
    return Error{EIO, "the H.264 encoder cannot code row " + std::to_string(row) + " of a key picture"};
  auto& slice = slices_[static_cast<std::size_t>(row)];
  const auto firstMb = static_cast<std::uint32_t>(row * ((width_ + kMacroblock - 1) / kMacroblock));
  for (int i = 0; i < count; ++i) {
    if (nals[i].i_type != NAL_SLICE_IDR) continue;
    const std::size_t startCode = nals[i].b_long_startcode ? 4 : 3;
    const std::span<const std::uint8_t> nal(nals[i].p_payload + startCode,
                                            static_cast<std::size_t>(nals[i].i_payload) - startCode);
    if (!moveKeySlice(nal, rows_, stream_, firstMb, kIdrPicId, slice)) {
      slice.clear();
      return Error{EIO, "the H.264 encoder coded row " + std::to_string(row) + " in a form the stream cannot carry"};
    }
  }
  if (slice.empty()) return Error{EIO, "the H.264 encoder coded no slice for row " + std::to_string(row)};
  return std::nullopt;
}

}  // namespace dovrin::platform::media
