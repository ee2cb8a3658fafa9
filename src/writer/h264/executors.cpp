// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/h264/executors.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "writer/av_log.h"
#include "writer/h264/x264_config.h"

namespace dovrin::writer {
namespace {

std::string sizeText(const platform::VideoSettings& s) {
  return std::to_string(s.width) + "×" + std::to_string(s.height);
}

// Both ways this can fail give one sentence that starts with the size and frame rate: settings
// refused by configureEncoder, or x264 failing to open with them.
platform::Result<X264Ptr> openEncoder(const platform::VideoSettings& s, const EncoderTuning& tuning) {
  const std::string cannot = "the H.264 encoder cannot take " + sizeText(s) + " video at " +
                             std::to_string(s.expectedSourceFrameRate) + " fps: ";
  x264_param_t param;
  if (auto why = configureEncoder(param, s, tuning)) return platform::Error{cannot + *why};
  // Drops any message left from earlier calls, so that the one read after a failed open belongs to
  // this open.
  takeLastLibraryError();
  X264Ptr encoder(x264_encoder_open(&param));
  if (!encoder) {
    std::string why = takeLastLibraryError();
    if (why.empty()) why = "x264 refused the settings";
    return platform::Error{cannot + why};
  }
  return encoder;
}

// Length of the start code before each unit in CodedSlices::annexB, which appendBandPicture splits
// off without looking at it. Units straight from x264 can have shorter ones and go through
// startCodeOf.
constexpr std::size_t kStartCode = 4;

std::size_t startCodeOf(const x264_nal_t& nal) {
  return nal.b_long_startcode ? 4 : 3;
}

// A view into x264's own buffer, not a copy. The minimum keeps subspan in range for a payload
// shorter than its start code.
std::span<const std::uint8_t> bodyOf(const x264_nal_t& nal) {
  const std::span<const std::uint8_t> whole(nal.p_payload, static_cast<std::size_t>(nal.i_payload));
  return whole.subspan(std::min(startCodeOf(nal), whole.size()));
}

// Appends an IDR slice (without its start code) again with idr_pic_id `id`.
bool restateIdrPicId(std::span<const std::uint8_t> slice, const SkipLayout& layout, std::uint32_t id,
                     std::vector<std::uint8_t>& out) {
  const auto firstMb = sliceFirstMacroblock(slice, layout);
  // With the same layout on both sides the quantiser delta changes by zero and the slice keeps its
  // first macroblock, so idr_pic_id alone gets a new value. moveKeySlice writes the start code
  // too.
  return firstMb && moveKeySlice(slice, layout, layout, *firstMb, id, out);
}

// Appends the raw samples of macroblock (`column`, `row`) of an I420 picture of
// `width` × `height`; past the picture's edge its last row and column repeat,
// as the encoder pads it.
void appendRawMacroblock(const AVFrame& frame, int width, int height, int column, int row,
                         std::vector<std::uint8_t>& out) {
  // Luma, Cb, then Cr: 256 + 64 + 64 samples make up the kRawMacroblockBytes that
  // appendPatchedPicture takes per address.
  for (int plane = 0; plane < 3; ++plane) {
    const int size = plane == 0 ? kMacroblock : kMacroblock / 2;
    const int planeWidth = planeExtent(width, plane);
    const int planeHeight = planeExtent(height, plane);
    const int x0 = column * size;
    for (int y = 0; y < size; ++y) {
      const std::uint8_t* line = frame.data[plane] + std::min(row * size + y, planeHeight - 1) * frame.linesize[plane];
      // A line wholly inside the plane is copied at once. With a width of 1366, column 85 starts
      // at 1360, and its last ten samples repeat the one at 1365.
      if (x0 + size <= planeWidth) {
        out.insert(out.end(), line + x0, line + x0 + size);
        continue;
      }
      for (int x = 0; x < size; ++x) out.push_back(line[std::min(x0 + x, planeWidth - 1)]);
    }
  }
}

}  // namespace

X264Executor::X264Executor(const platform::VideoSettings& settings, EncoderTuning tuning)
    : settings_(settings), tuning_(std::move(tuning)) {
  // Rounded up, since x264 codes partly covered macroblocks whole: 1920×1080 gives 120 × 68 =
  // 8160, one hint byte for each.
  const std::size_t macroblocks =
      static_cast<std::size_t>((settings.width + 15) / 16) * static_cast<std::size_t>((settings.height + 15) / 16);
  unchanged_.assign(macroblocks, X264_MBINFO_CONSTANT);
}

platform::Result<X264Executor::Opened> X264Executor::openFirst() {
  auto encoder = openEncoder(settings_, tuning_);
  if (!encoder) return encoder.error();
  encoder_ = std::move(encoder.value());
  auto made = streamHeaders(*encoder_);
  if (!made) return platform::Error{"the H.264 encoder cannot make the stream headers"};
  // Kept for reopen, which compares a later encoder's parameter sets with these; copied before
  // `made` is moved from.
  parameterSets_ = made->parameterSets;
  x264_param_t used;
  // x264 may adjust what it was asked for, so the reference count and key interval are read back
  // from the open encoder.
  x264_encoder_parameters(encoder_.get(), &used);
  return Opened{std::move(*made), used.i_frame_reference, used.i_keyint_max};
}

// Returns the reason on failure. Success with out.count 0 means x264 has taken the picture but has
// no coded one to give yet; what does come out may belong to an earlier frame.
std::optional<std::string> X264Executor::encode(const AVFrame& frame, bool key, X264Hints hints,
                                                const MacroblockMap* changed, Output& out) {
  if (!encoder_)
    if (auto why = reopen()) return why;
  // An unchanged picture bypasses hintsFor, so lastChanged_ survives it and a later refinement
  // still knows which macroblocks to redo.
  const std::uint8_t* map =
      hints == X264Hints::unchanged ? unchanged_.data() : hintsFor(frame.pts, hints == X264Hints::refinement, changed);
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  for (int i = 0; i < 3; ++i) {
    in.img.plane[i] = frame.data[i];
    in.img.i_stride[i] = frame.linesize[i];
  }
  in.i_pts = frame.pts;
  // x264 counts only the pictures it sees, so the key picture interval is kept by the planner.
  if (key) in.i_type = X264_TYPE_IDR;
  // Each macroblock marked unchanged is skipped without a search. The map is
  // ours and never freed by x264 (no mb_info_free); x264 copies the pixels.
  in.prop.mb_info = const_cast<std::uint8_t*>(map);
  x264_nal_t* nals = nullptr;
  out.count = 0;
  const int bytes = x264_encoder_encode(encoder_.get(), &nals, &out.count, &in, &out.picture);
  if (bytes < 0) return "cannot encode frame " + std::to_string(frame.pts);
  if (bytes == 0) out.count = 0;  // held back by the encoder's threads
  // The units stay x264's and last only until its next encode call, so they must be used before
  // then.
  out.nals = nals;
  return std::nullopt;
}

// A null input picture makes x264 finish one it holds back. The encoder must be open: unlike
// encode, this does not open it.
std::optional<std::string> X264Executor::drainOne(Output& out) {
  x264_nal_t* nals = nullptr;
  out.count = 0;
  const int bytes = x264_encoder_encode(encoder_.get(), &nals, &out.count, nullptr, &out.picture);
  if (bytes < 0) return std::string("cannot drain");
  if (bytes == 0) out.count = 0;
  out.nals = nals;
  return std::nullopt;
}

void X264Executor::close() {
  // The encoder goes first: until then its threads may still read the hint maps that the next line
  // recycles. fast_ is kept, so that reopen can restore it.
  encoder_.reset();
  returned(INT64_MAX);
  lastChanged_.reset();
}

// Recycles the maps of pictures up to and including `codedPts`, which x264 no longer reads. With
// maps for pts 3, 5 and 8, returned(5) frees the first two. Relies on hints_ being in rising pts
// order.
void X264Executor::returned(std::int64_t codedPts) {
  while (!hints_.empty() && hints_.front().pts <= codedPts) {
    spareHints_.push_back(std::move(hints_.front().map));
    hints_.pop_front();
  }
}

std::optional<std::string> X264Executor::reopen() {
  // Opened as at first, so that its stream headers are the file's; then made fast again if it was.
  auto encoder = openEncoder(settings_, tuning_);
  if (!encoder) return encoder.error().description;
  const auto headers = streamHeaders(*encoder.value());
  if (!headers) return std::string("cannot make its headers");
  // Slices of the new encoder are decoded with the parameter sets already given out, so these must
  // match byte for byte. encoder_ is set only after this check; a refused encoder leaves it empty
  // and the next encode tries again.
  if (headers->parameterSets != parameterSets_) return std::string("opened again with other stream headers");
  encoder_ = std::move(encoder.value());
  if (fast_) {
    // The new encoder starts with the configured preset, and setFast returns early when the flag
    // already matches.
    fast_ = false;
    return setFast(true);
  }
  return std::nullopt;
}

std::optional<std::string> X264Executor::setFast(bool fast) {
  if (fast == fast_) return std::nullopt;
  if (!encoder_) {  // applied when it opens again
    fast_ = fast;
    return std::nullopt;
  }
  EncoderTuning tuning = tuning_;
  if (fast) tuning.preset = "ultrafast";
  x264_param_t p;
  if (auto why = configureEncoder(p, settings_, tuning)) return why;
  // Only the analysis and the rate control change; the stream's layout stays.
  if (x264_encoder_reconfig(encoder_.get(), &p) < 0) return std::string("cannot change its preset");
  // Recorded only once x264 has accepted the change, so a failed call can be repeated.
  fast_ = fast;
  return std::nullopt;
}

// Null means no hints: x264 may change every macroblock. A refinement redoes the last changed
// area, grown, and uses it up, so a second one in a row gets null. An ordinary picture without
// `changed` clears the area as well.
const std::uint8_t* X264Executor::hintsFor(std::int64_t pts, bool refinement, const MacroblockMap* changed) {
  std::optional<MacroblockMap> redo;
  if (refinement) {
    if (lastChanged_) redo = lastChanged_->grown();
    lastChanged_.reset();
  } else {
    if (changed) redo = *changed;
    lastChanged_ = redo;
  }
  if (!redo) return nullptr;
  std::vector<std::uint8_t> map;
  if (!spareHints_.empty()) {
    map = std::move(spareHints_.back());
    spareHints_.pop_back();
  }
  redo->writeHints(map, X264_MBINFO_CONSTANT);
  // x264 may read the map after this call returns, so it is held here until returned() or close().
  // The pointer is to the vector's heap storage, which stays put when the vector is moved.
  hints_.push_back({pts, std::move(map)});
  return hints_.back().map.data();
}

// Only the first IDR slice is read for the id and quantiser. Without a layout, or when that slice
// cannot be read, idr is still set but those two keep their defaults.
X264Picture describeX264Picture(const X264Executor::Output& out, const SkipLayout* layout) {
  X264Picture picture;
  for (int i = 0; i < out.count; ++i) {
    const x264_nal_t& nal = out.nals[i];
    if (nal.i_type == NAL_SLICE_IDR && !picture.idr) {
      picture.idr = true;
      if (const auto slice = layout ? readSlice(bodyOf(nal), *layout, false) : std::nullopt) {
        picture.idrPicId = slice->header.idrPicId;
        // SliceQP_Y = 26 + pic_init_qp_minus26 + slice_qp_delta (7.4.3).
        picture.keyQp = layout->picInitQp + slice->header.sliceQpDelta;
      }
    }
    picture.reference = picture.reference || (nal.i_type == NAL_SLICE && nal.i_ref_idc != NAL_PRIORITY_DISPOSABLE);
  }
  return picture;
}

// Units whose numbers already fit are copied whole; the others get a rewritten slice header. On
// false, `payload` may already hold part of the picture.
bool appendX264Picture(const X264Executor::Output& out, const X264Picture& coded, const SkipLayout* layout,
                       const PictureNumbering::Numbers& numbers, std::vector<std::uint8_t>& payload) {
  for (int i = 0; i < out.count; ++i) {
    const x264_nal_t& nal = out.nals[i];
    const std::span<const std::uint8_t> whole(nal.p_payload, static_cast<std::size_t>(nal.i_payload));
    const auto body = bodyOf(nal);
    const auto startCode = whole.first(std::min(startCodeOf(nal), whole.size()));
    // An unreadable slice gives no frame_num, which also counts as different; renumberSlice then
    // refuses it and the picture fails.
    if (layout && nal.i_type == NAL_SLICE && sliceFrameNum(body, *layout) != numbers.frameNum) {
      // renumberSlice appends the unit without a start code, so x264's is copied first.
      // restateIdrPicId below writes its own.
      payload.insert(payload.end(), startCode.begin(), startCode.end());
      if (!renumberSlice(body, *layout, numbers.frameNum, payload)) return false;
      continue;
    }
    if (layout && nal.i_type == NAL_SLICE_IDR && numbers.idrPicId && coded.idrPicId != numbers.idrPicId) {
      if (!restateIdrPicId(body, *layout, *numbers.idrPicId, payload)) return false;
      continue;
    }
    payload.insert(payload.end(), whole.begin(), whole.end());
  }
  return true;
}

void takeRawMacroblocks(const AVFrame& frame, int width, int height, const MacroblockMap& changed,
                        std::vector<std::uint32_t>& addresses, std::vector<std::uint8_t>& samples) {
  const std::size_t count = changed.count();
  addresses.reserve(count);
  samples.reserve(count * kRawMacroblockBytes);
  // Row by row, so that the addresses rise as appendPatchedPicture needs: its skip runs are
  // unsigned differences between them. Column 5 of row 2 in a picture 120 wide is 245.
  for (int row = 0; row < changed.rows(); ++row)
    for (int column = 0; column < changed.columns(); ++column) {
      if (!changed.changed(column, row)) continue;
      addresses.push_back(static_cast<std::uint32_t>(row * changed.columns() + column));
      appendRawMacroblock(frame, width, height, column, row, samples);
    }
}

bool appendRowKey(std::span<const std::uint8_t> slices, const SkipLayout& layout, std::uint32_t idrPicId,
                  std::vector<std::uint8_t>& payload) {
  // Slices that already carry the wanted id are copied as they are, start codes included.
  if (idrPicId == PictureNumbering::kRowKeyIdrPicId) {
    payload.insert(payload.end(), slices.begin(), slices.end());
    return true;
  }
  for (const auto slice : h264::splitNalUnits(slices))
    if (!restateIdrPicId(slice, layout, idrPicId, payload)) return false;
  return true;
}

// Fills the gaps around the band with skipped slices so that the picture covers every macroblock.
// In a picture of 40, slices at 12 and 22 of 5 each get skips for 0–11, 17–21 and 27–39. The
// band's slices must rise without overlapping.
bool appendBandPicture(const CodedSlices& band, const SkipLayout& layout, std::uint32_t frameNum,
                       std::vector<std::uint8_t>& payload) {
  std::uint32_t next = 0;  // the first macroblock not written yet
  std::size_t begin = 0;
  for (const auto& slice : band.slices) {
    if (slice.firstMb > next && !appendSkippedSlice(layout, frameNum, next, slice.firstMb - next, payload))
      return false;
    // Only ends are stored: each unit begins where the one before it ended.
    const auto nal = std::span(band.annexB).subspan(begin, slice.end - begin);
    payload.insert(payload.end(), nal.begin(), nal.begin() + kStartCode);
    if (!renumberSlice(nal.subspan(kStartCode), layout, frameNum, payload)) return false;
    begin = slice.end;
    next = slice.firstMb + slice.count;
  }
  return next >= layout.macroblocks || appendSkippedSlice(layout, frameNum, next, layout.macroblocks - next, payload);
}

// Must count just what appendBandPicture writes: a slice with a gap before it counts twice, and a
// gap at the end adds one. Slices at 12 and 22 of 5 each in 40 macroblocks give 2 + 2 + 1 = 5.
std::uint32_t slicesOfBandPicture(const std::vector<CodedSlices::Slice>& slices, std::uint32_t macroblocks) {
  std::uint32_t count = 0, next = 0;
  for (const auto& slice : slices) {
    count += slice.firstMb > next ? 2 : 1;
    next = slice.firstMb + slice.count;
  }
  return count + (next < macroblocks ? 1 : 0);
}

}  // namespace dovrin::writer
