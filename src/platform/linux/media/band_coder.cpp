#include "platform/linux/media/band_coder.h"

#include <algorithm>

#include "platform/linux/media/h264_track.h"
#include "platform/linux/media/slice_motion.h"

namespace dovrin::platform::media {
namespace {

// The most a vector may reach up or down, in pixels (x264's least), so that
// macroblocks a margin away from the band's edges cannot reach past them.
constexpr int kMotionRange = 32;
// Rows whose vectors can reach past an edge of the band: a vector's length
// plus the six-tap filter's three rows, rounded up to whole rows.
constexpr int kReachRows = (kMotionRange + 3 + kMacroblock - 1) / kMacroblock;
static_assert(kReachRows <= BandCoder::kMargin, "changed rows must lie beyond the reach of the band's edges");

// The slice NAL units of x264's output, without their start codes.
std::vector<std::span<const std::uint8_t>> slicesOf(const x264_nal_t* nals, int count) {
  std::vector<std::span<const std::uint8_t>> slices;
  for (int i = 0; i < count; ++i) {
    if (nals[i].i_type != NAL_SLICE && nals[i].i_type != NAL_SLICE_IDR) continue;
    const std::size_t startCode = nals[i].b_long_startcode ? 4 : 3;
    slices.emplace_back(nals[i].p_payload + startCode, static_cast<std::size_t>(nals[i].i_payload) - startCode);
  }
  return slices;
}

}  // namespace

std::unique_ptr<BandCoder> BandCoder::open(const VideoSettings& settings, const EncoderTuning& tuning,
                                           const SkipLayout& stream, int first, int end) {
  const int columns = static_cast<int>((settings.width + kMacroblock - 1) / kMacroblock);
  const int rows = static_cast<int>((settings.height + kMacroblock - 1) / kMacroblock);
  if (first < 0 || first >= end || end > rows) return nullptr;
  first = std::max(first - kMargin, 0);
  end = std::min(end + kMargin, rows);
  const int height = std::min(end * kMacroblock, static_cast<int>(settings.height)) - first * kMacroblock;

  x264_param_t p;
  if (configureEncoder(p, settings, tuning)) return nullptr;
  p.i_height = height;
  p.i_threads = 1;  // each picture comes back from the call that takes it
  p.b_sliced_threads = 0;
  p.b_vfr_input = 0;  // else x264 holds a picture back to learn its duration
  p.analyse.i_mv_range = kMotionRange;
  p.i_slice_max_mbs = kReachRows * columns;
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;  // key pictures come when the stream's are due
  p.i_log_level = X264_LOG_NONE;
  X264Ptr encoder(x264_encoder_open(&p));
  if (!encoder) return nullptr;
  const auto headers = streamHeaders(*encoder);
  if (!headers) return nullptr;
  const auto band = readParameterSets(headers->parameterSets);
  if (!band || band->deblockingControl != stream.deblockingControl || !stream.deblockingControl ||
      band->chromaQpOffset != stream.chromaQpOffset)
    return nullptr;
  std::unique_ptr<BandCoder> coder(new BandCoder(columns, rows, first, end, height, stream, *band));
  coder->encoder_ = std::move(encoder);
  return coder;
}

BandCoder::BandCoder(int columns, int pictureRows, int firstRow, int endRow, int height, const SkipLayout& stream,
                     const SkipLayout& band)
    : columns_(columns),
      pictureRows_(pictureRows),
      firstRow_(firstRow),
      endRow_(endRow),
      height_(height),
      stream_(stream),
      band_(band) {}

BandCoder::~BandCoder() = default;

bool BandCoder::holds(const MacroblockMap& changed) const {
  if (changed.columns() != columns_ || changed.rows() != pictureRows_) return false;
  const int first = firstRow_ == 0 ? 0 : firstRow_ + kMargin;
  const int end = endRow_ == pictureRows_ ? endRow_ : endRow_ - kMargin;
  for (int row = 0; row < changed.rows(); ++row) {
    const auto span = changed.span(row);
    if (span.first != span.end && (row < first || row >= end)) return false;
  }
  return true;
}

const x264_nal_t* BandCoder::encode(const AVFrame& frame, const std::uint8_t* hints, bool key, int& count) {
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  for (int i = 0; i < 3; ++i) {
    const int lines = firstRow_ * (i == 0 ? kMacroblock : kMacroblock / 2);
    in.img.plane[i] = frame.data[i] + static_cast<std::ptrdiff_t>(lines) * frame.linesize[i];
    in.img.i_stride[i] = frame.linesize[i];
  }
  in.i_pts = pts_++;
  in.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
  in.prop.mb_info = const_cast<std::uint8_t*>(hints);
  x264_nal_t* nals = nullptr;
  count = 0;
  if (x264_encoder_encode(encoder_.get(), &nals, &count, &in, &decoded_) <= 0) return nullptr;
  return nals;
}

std::optional<std::vector<std::uint8_t>> BandCoder::codeKey(const AVFrame& frame, std::uint32_t idrPicId) {
  int count = 0;
  const x264_nal_t* nals = encode(frame, nullptr, true, count);
  if (!nals) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (const auto nal : slicesOf(nals, count)) {
    const auto first = sliceFirstMacroblock(nal);
    // The first slice has the band's top edge: x264 did not filter it.
    const auto deblocking = out.empty() ? std::optional{kDeblockInsideSlice} : std::nullopt;
    if (!first || !moveKeySlice(nal, band_, stream_, firstMacroblock() + *first, idrPicId, out, deblocking))
      return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<CodedSlices> BandCoder::codeInter(const AVFrame& frame, const MacroblockMap* changed) {
  const std::uint8_t* hints = nullptr;
  if (changed) {  // the whole picture's hints, from the band's first row on
    changed->writeHints(hints_, X264_MBINFO_CONSTANT);
    hints = hints_.data() + firstMacroblock();
  }
  int count = 0;
  const x264_nal_t* nals = encode(frame, hints, false, count);
  if (!nals) return std::nullopt;
  const auto slices = slicesOf(nals, count);
  std::vector<std::uint32_t> firsts;
  for (const auto nal : slices) {
    if ((nal[0] & 0x1f) != NAL_SLICE) return std::nullopt;  // a key picture of x264's own choosing
    const auto first = sliceFirstMacroblock(nal);
    if (!first || (!firsts.empty() && *first <= firsts.back())) return std::nullopt;
    firsts.push_back(*first);
  }
  if (slices.empty()) return std::nullopt;
  CodedSlices out;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const std::uint32_t end = i + 1 < slices.size() ? firsts[i + 1] : macroblocks();
    const auto deblocking = i == 0 ? std::optional{kDeblockInsideSlice} : std::nullopt;
    if (!readsOnlyTheBand(slices[i], firsts[i], end) ||
        !moveInterSlice(slices[i], band_, stream_, firstMacroblock() + firsts[i], out.annexB, deblocking))
      return std::nullopt;
    out.ends.push_back(out.annexB.size());
  }
  return out;
}

bool BandCoder::readsOnlyTheBand(std::span<const std::uint8_t> slice, std::uint32_t first, std::uint32_t end) const {
  const auto columns = static_cast<std::uint32_t>(columns_);
  const auto rows = static_cast<std::uint32_t>(endRow_ - firstRow_);
  const bool nearTop = firstRow_ > 0 && first / columns < kReachRows;
  const bool nearBottom = endRow_ < pictureRows_ && (end - 1) / columns + kReachRows >= rows;
  if (!nearTop && !nearBottom) return true;
  const auto motion = readSliceMotion(slice, band_, columns_);
  if (!motion) return false;
  const auto read = rowsRead(*motion, columns_);
  if (!read) return true;
  // At the picture's own edges x264 and a decoder pad alike.
  const bool topOk = firstRow_ == 0 || read->first >= 0;
  const bool bottomOk = endRow_ == pictureRows_ || read->last < height_;
  return topOk && bottomOk;
}

}  // namespace dovrin::platform::media
