// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/h264/track.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "writer/av_log.h"
#include "writer/h264/key_rows.h"
#include "writer/h264/levels.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

namespace dovrin::writer {
namespace {

// H.264 levels end at 8192 × 4320 luma samples per side or so; the MP4 track
// header holds 16 bits. Anything beyond what x264 takes is refused up front.
constexpr std::int64_t kMaxSide = 16384;

std::string sizeText(const platform::VideoSettings& s) {
  return std::to_string(s.width) + "×" + std::to_string(s.height);
}

std::optional<platform::Error> checkSettings(const platform::VideoSettings& s) {
  const std::string size = sizeText(s);
  if (s.width <= 0 || s.height <= 0 || s.width > kMaxSide || s.height > kMaxSide)
    return platform::Error{"the H.264 encoder cannot take " + size + " video: each side must be 2 to 16384 pixels"};
  if (s.width % 2 != 0 || s.height % 2 != 0)
    return platform::Error{"the H.264 encoder cannot take " + size + " video: width and height must be even"};
  if (s.expectedSourceFrameRate <= 0 || s.expectedSourceFrameRate > 1000)
    return platform::Error{"the H.264 encoder cannot take " + std::to_string(s.expectedSourceFrameRate) + " fps"};
  if (s.averageBitRate <= 0)
    return platform::Error{"the H.264 encoder cannot take an average bit rate of " + std::to_string(s.averageBitRate)};
  return std::nullopt;
}

// x264's errors go where FFmpeg's do, so a failing call can say why.
void onEncoderLog(void*, int level, const char* format, va_list args) {
  if (level > X264_LOG_ERROR) return;
  av_vlog(nullptr, AV_LOG_ERROR, format, args);
}

int clampToInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, 1, INT_MAX));
}

platform::Result<X264Ptr> openEncoder(const platform::VideoSettings& s, const EncoderTuning& tuning) {
  const std::string cannot = "the H.264 encoder cannot take " + sizeText(s) + " video at " +
                             std::to_string(s.expectedSourceFrameRate) + " fps: ";
  x264_param_t param;
  if (auto why = configureEncoder(param, s, tuning)) return platform::Error{cannot + *why};
  takeLastLibraryError();
  X264Ptr encoder(x264_encoder_open(&param));
  if (!encoder) {
    std::string why = takeLastLibraryError();
    if (why.empty()) why = "x264 refused the settings";
    return platform::Error{cannot + why};
  }
  return encoder;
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

platform::Result<std::unique_ptr<H264Track>> H264Track::open(platform::OutputFile& file,
                                                             const platform::VideoSettings& settings,
                                                             const EncoderTuning& tuning) {
  if (auto bad = checkSettings(settings)) return *bad;
  auto encoder = openEncoder(settings, tuning);
  if (!encoder) return encoder.error();

  const std::int64_t fps = settings.expectedSourceFrameRate;
  std::unique_ptr<H264Track> track(new H264Track(file, settings, tuning));
  track->encoder_ = std::move(encoder.value());
  const std::size_t macroblocks =
      static_cast<std::size_t>((settings.width + 15) / 16) * static_cast<std::size_t>((settings.height + 15) / 16);
  track->unchanged_.assign(macroblocks, X264_MBINFO_CONSTANT);

  // SPS and PPS make the extradata (the muxer turns them into the avcC); the SEI leads the first frame.
  auto made = streamHeaders(*track->encoder_);
  if (!made) return platform::Error{"the H.264 encoder cannot make the stream headers"};
  const std::vector<std::uint8_t>& headers = made->parameterSets;
  track->sei_ = std::move(made->sei);
  track->skip_ = readSkipLayout(headers);
  x264_param_t used;
  x264_encoder_parameters(track->encoder_.get(), &used);
  // A skipped picture copies the one reference frame: with more, repeats go through the encoder.
  if (used.i_frame_reference != 1) track->skip_.reset();
  track->keyInterval_ = used.i_keyint_max;
  // The level x264 chose bounds the slices of every picture, ours too.
  if (const auto sps = readSequenceHeader(headers)) track->maxSlices_ = maxSlicesPerPicture(*sps, fps);
  if (track->skip_) track->keyRows_ = KeyRows::open(settings, tuning, *track->skip_, track->maxSlices_);
  track->headers_ = headers;

  mp4::TrackFormat format;
  format.width = static_cast<std::uint32_t>(settings.width);
  format.height = static_cast<std::uint32_t>(settings.height);
  format.fps = static_cast<std::uint32_t>(fps);
  auto avcC = mp4::avcConfiguration(headers);
  if (!avcC) return platform::Error{"the H.264 encoder made no SPS and PPS"};
  format.avcC = std::move(*avcC);
  // The colour description codes of H.264, MP4 and FFmpeg are the same numbers.
  format.colourPrimaries = AVCOL_PRI_BT709;
  format.transfer = AVCOL_TRC_IEC61966_2_1;
  format.matrix = AVCOL_SPC_SMPTE170M;
  format.fullRange = false;
  auto muxer = Mp4Muxer::open(file, std::move(format));
  if (!muxer) return muxer.error();
  track->muxer_ = std::move(muxer.value());
  return track;
}

H264Track::H264Track(platform::OutputFile& file, const platform::VideoSettings& settings, EncoderTuning tuning)
    : file_(file),
      settings_(settings),
      tuning_(std::move(tuning)),
      raw_(settings.averageBitRate, settings.expectedSourceFrameRate) {}

H264Track::RawBudget::RawBudget(std::int64_t bitRate, std::int64_t fps)
    : capacity_(bitRate / 8 / 2), perFrame_(bitRate / 8 / 4 / std::max<std::int64_t>(fps, 1)), tokens_(capacity_) {}

void H264Track::RawBudget::frameDue() {
  tokens_ = std::min(capacity_, tokens_ + perFrame_);
  if (tokens_ == capacity_) dry_ = false;
}

bool H264Track::RawBudget::take(std::size_t bytes) {
  const auto wanted = static_cast<std::int64_t>(std::min<std::size_t>(bytes, INT64_MAX));
  // One picture takes at most a quarter of the bucket: a larger change is x264's to code.
  if (dry_ || wanted > capacity_ / 4) return false;
  if (wanted > tokens_) {
    dry_ = true;
    return false;
  }
  tokens_ -= wanted;
  return true;
}

std::optional<platform::Error> H264Track::encode(const AVFrame& frame, Repeat kind, const MacroblockMap* changed) {
  const std::int64_t index = nextIndex_++;
  raw_.frameDue();
  const bool keyDue = index == 0 || index - lastKeyIndex_ >= keyInterval_;
  const bool changes = kind == Repeat::no && (!changed || changed->any());
  if (changes && keyRows_) {
    if (changed)
      keyRows_->changed(*changed);
    else
      keyRows_->changedEverywhere();
  }
  if (band_)
    if (auto done = encodeInBand(frame, index, changes, changed, keyDue)) return *done;
  // The first repeat of a still screen goes to x264 as a new picture: the first
  // coding of a picture that has just stopped changing is coarse, and x264
  // refines it once. A stand-in for a picture the encoder had no time for is
  // never refined: that would spend the time it lacks.
  const bool refine = kind == Repeat::same && refinable_ && !encoderStale_;
  if (kind != Repeat::behind) refinable_ = false;
  // While x264 is not coding the pictures anyway, key pictures are made of rows
  // at the quantiser x264 chose for its last, so that they cost it as many bits.
  if (keyDue && keyRows_ && keyQp_ && (encoderStale_ || framesSinceEncoder_ >= settings_.expectedSourceFrameRate)) {
    if (auto err = queueRowKey(frame, index)) return err;
    return ownPictureQueued();
  }
  if (skip_ && !keyDue) {
    if (!changes && !refine) {
      pending_.push_back({frame.pts, index, Pending::Kind::patched, {}, {}});
      return ownPictureQueued();
    }
    if (changes && changed && queuePatched(frame, index, *changed)) {
      encoderStale_ = true;
      return ownPictureQueued();
    }
  }
  if (changes && !keyDue) {
    if (auto err = watchForBand(frame, index, changed)) return err;
    if (band_) return ownPictureQueued();
  }
  framesSinceEncoder_ = 0;
  const bool key = keyDue || encoderStale_;
  if (key) {
    lastKeyIndex_ = index;
    encoderStale_ = false;
  }
  // A key picture is coded finely enough: refining it would cost another pass over the whole picture.
  if (kind == Repeat::no && !key) refinable_ = true;
  pending_.push_back({frame.pts, index, Pending::Kind::encoded, {}, {}});
  if (kind != Repeat::no && !refine) return encodeWithX264(frame, unchanged_.data(), key);
  return encodeWithX264(frame, hintsFor(frame.pts, refine, changed), key);
}

namespace {

// The rectangle of macroblocks that `map` sets, from the first to the last
// set row and column; empty when none is.
MacroblockArea changedArea(const MacroblockMap& map) {
  MacroblockArea area{map.rows(), 0, map.columns(), 0};
  for (int row = 0; row < map.rows(); ++row) {
    const auto span = map.span(row);
    if (span.first == span.end) continue;
    area = {std::min(area.firstRow, row), row + 1, std::min(area.firstColumn, span.first),
            std::max(area.endColumn, span.end)};
  }
  return area;
}

// How many slices a picture of the band's `slices` has, with those of the macroblocks it skips around them.
std::uint32_t slicesOfBandPicture(const std::vector<CodedSlices::Slice>& slices, std::uint32_t macroblocks) {
  std::uint32_t count = 0, next = 0;
  for (const auto& slice : slices) {
    count += slice.firstMb > next ? 2 : 1;
    next = slice.firstMb + slice.count;
  }
  return count + (next < macroblocks ? 1 : 0);
}

}  // namespace

std::optional<platform::Error> H264Track::queueRowKey(const AVFrame& frame, std::int64_t index) {
  Pending picture{frame.pts, index, Pending::Kind::rowKey, {}, {}};
  if (auto err = keyRows_->appendKeyPicture(frame, *keyQp_, picture.data)) return err;
  lastKeyIndex_ = index;
  encoderStale_ = true;
  pending_.push_back(std::move(picture));
  return std::nullopt;
}

std::optional<std::optional<platform::Error>> H264Track::encodeInBand(const AVFrame& frame, std::int64_t index,
                                                                      bool changes, const MacroblockMap* changed,
                                                                      bool keyDue) {
  if (changes && (!changed || !band_->holds(*changed))) {
    closeBand();
    return std::nullopt;
  }
  refinable_ = false;
  if (keyDue) {  // of rows: the band's x264 starts again after it
    if (auto err = queueRowKey(frame, index)) return err;
    band_->refresh();
    return ownPictureQueued();
  }
  if (!changes) {  // a repeat: every macroblock skipped, in the band as elsewhere
    pending_.push_back({frame.pts, index, Pending::Kind::patched, {}, {}});
    return ownPictureQueued();
  }
  if (auto err = queueBandPicture(frame, index, changed)) return err;
  if (!band_) return std::nullopt;
  return ownPictureQueued();
}

std::optional<platform::Error> H264Track::queueBandPicture(const AVFrame& frame, std::int64_t index,
                                                           const MacroblockMap* changed) {
  auto coded = band_->code(frame, changed);
  // x264 cut its slices otherwise than the band was chosen for: the picture would pass the level's slice limit.
  if (!coded || (maxSlices_ && slicesOfBandPicture(coded->slices, skip_->macroblocks) > *maxSlices_)) {
    closeBand();
    return std::nullopt;
  }
  Pending picture{frame.pts, index, Pending::Kind::band, {}, std::move(coded->annexB)};
  picture.slices = std::move(coded->slices);
  pending_.push_back(std::move(picture));
  return std::nullopt;
}

std::optional<platform::Error> H264Track::watchForBand(const AVFrame& frame, std::int64_t index,
                                                       const MacroblockMap* changed) {
  const MacroblockArea area = changed ? changedArea(*changed) : MacroblockArea{};
  const int rows = changed ? changed->rows() : 0, columns = changed ? changed->columns() : 0;
  // A band pays while it is a small part of the picture (with its margins, at most half).
  const auto fits = [rows, columns](const MacroblockArea& a) {
    const auto extent = [](int first, int end, int whole) {
      return std::min(end + BandCoder::kMargin, whole) - std::max(first - BandCoder::kMargin, 0);
    };
    return a.firstRow < a.endRow && a.firstColumn < a.endColumn &&
           extent(a.firstRow, a.endRow, rows) * extent(a.firstColumn, a.endColumn, columns) * 2 <= rows * columns;
  };
  if (!fits(area)) {
    watch_ = {};
    return std::nullopt;
  }
  const MacroblockArea grown{std::min(watch_.area.firstRow, area.firstRow), std::max(watch_.area.endRow, area.endRow),
                             std::min(watch_.area.firstColumn, area.firstColumn),
                             std::max(watch_.area.endColumn, area.endColumn)};
  if (watch_.pictures > 0 && fits(grown))
    watch_ = {grown, watch_.pictures + 1};
  else
    watch_ = {area, 1};
  // Half a second of changes kept to the same rectangle: what a video in a window does, and typing does not.
  if (watch_.pictures < std::max<std::int64_t>(settings_.expectedSourceFrameRate / 2, 1) || !skip_ || !keyRows_ ||
      !keyQp_ || bandUnavailable_)
    return std::nullopt;
  // A band of whole rows where the level allows too few slices for one of
  // its width; none where that would not pay either.
  const auto band = BandCoder::areaFor(watch_.area, columns, rows, maxSlices_);
  if (!band || (band->endRow - band->firstRow) * (band->endColumn - band->firstColumn) * 2 > rows * columns) {
    watch_ = {};
    return std::nullopt;
  }
  // x264 goes first: the two at once would hold both their memories.
  if (auto err = closeEncoder()) return err;
  band_ = BandCoder::open(settings_, tuning_, *skip_, watch_.area, *band);
  watch_ = {};
  if (!band_) {
    bandUnavailable_ = true;  // it would not open another time either
    return std::nullopt;
  }
  return queueBandPicture(frame, index, changed);
}

void H264Track::closeBand() {
  band_.reset();
  watch_ = {};
  encoderStale_ = true;  // x264 has not seen the band's pictures
}

namespace {

// Appends the raw samples of macroblock (`column`, `row`) of an I420 picture of
// `width` × `height`; past the picture's edge its last row and column repeat,
// as the encoder pads it.
void appendRawMacroblock(const AVFrame& frame, int width, int height, int column, int row,
                         std::vector<std::uint8_t>& out) {
  for (int plane = 0; plane < 3; ++plane) {
    const int size = plane == 0 ? kMacroblock : kMacroblock / 2;
    const int planeWidth = planeExtent(width, plane);
    const int planeHeight = planeExtent(height, plane);
    const int x0 = column * size;
    for (int y = 0; y < size; ++y) {
      const std::uint8_t* line = frame.data[plane] + std::min(row * size + y, planeHeight - 1) * frame.linesize[plane];
      if (x0 + size <= planeWidth) {
        out.insert(out.end(), line + x0, line + x0 + size);
        continue;
      }
      for (int x = 0; x < size; ++x) out.push_back(line[std::min(x0 + x, planeWidth - 1)]);
    }
  }
}

}  // namespace

bool H264Track::queuePatched(const AVFrame& frame, std::int64_t index, const MacroblockMap& changed) {
  const std::size_t count = changed.count();
  if (!raw_.take(count * (kRawMacroblockBytes + 2))) return false;
  Pending picture{frame.pts, index, Pending::Kind::patched, {}, {}};
  picture.macroblocks.reserve(count);
  picture.data.reserve(count * kRawMacroblockBytes);
  const int width = static_cast<int>(settings_.width), height = static_cast<int>(settings_.height);
  for (int row = 0; row < changed.rows(); ++row)
    for (int column = 0; column < changed.columns(); ++column) {
      if (!changed.changed(column, row)) continue;
      picture.macroblocks.push_back(static_cast<std::uint32_t>(row * changed.columns() + column));
      appendRawMacroblock(frame, width, height, column, row, picture.data);
    }
  pending_.push_back(std::move(picture));
  return true;
}

const std::uint8_t* H264Track::hintsFor(std::int64_t pts, bool refinement, const MacroblockMap* changed) {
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
  hints_.push_back({pts, std::move(map)});
  return hints_.back().map.data();
}

void H264Track::releaseHints(std::int64_t codedPts) {
  while (!hints_.empty() && hints_.front().pts <= codedPts) {
    spareHints_.push_back(std::move(hints_.front().map));
    hints_.pop_front();
  }
}

std::optional<platform::Error> H264Track::setFast(bool fast) {
  if (fast == fast_) return std::nullopt;
  if (!encoder_) {  // applied when it opens again
    fast_ = fast;
    return std::nullopt;
  }
  EncoderTuning tuning = tuning_;
  if (fast) tuning.preset = "ultrafast";
  x264_param_t p;
  if (auto why = configureEncoder(p, settings_, tuning)) return encoderFailure(*why);
  // Only the analysis and the rate control change; the stream's layout stays.
  if (x264_encoder_reconfig(encoder_.get(), &p) < 0) return encoderFailure("cannot change its preset");
  fast_ = fast;
  return std::nullopt;
}

std::optional<platform::Error> H264Track::encodeWithX264(const AVFrame& frame, const std::uint8_t* hints, bool key) {
  if (!encoder_)
    if (auto err = reopenEncoder()) return err;
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  for (int i = 0; i < 3; ++i) {
    in.img.plane[i] = frame.data[i];
    in.img.i_stride[i] = frame.linesize[i];
  }
  in.i_pts = frame.pts;
  // x264 counts only the pictures it sees, so the key picture interval is kept here.
  if (key) in.i_type = X264_TYPE_IDR;
  // Each macroblock marked unchanged is skipped without a search. The map is
  // ours and never freed by x264 (no mb_info_free); x264 copies the pixels.
  in.prop.mb_info = const_cast<std::uint8_t*>(hints);

  x264_picture_t out;
  x264_nal_t* nals = nullptr;
  int count = 0;
  const int bytes = x264_encoder_encode(encoder_.get(), &nals, &count, &in, &out);
  if (bytes < 0) return encoderFailure("cannot encode frame " + std::to_string(frame.pts));
  if (bytes == 0) return std::nullopt;  // held back by the encoder's threads
  return writeEncoded(nals, count, out);
}

std::optional<platform::Error> H264Track::drainEncoder() {
  while (encoder_ && x264_encoder_delayed_frames(encoder_.get()) > 0) {
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int bytes = x264_encoder_encode(encoder_.get(), &nals, &count, nullptr, &out);
    if (bytes < 0) return encoderFailure("cannot drain");
    if (bytes > 0)
      if (auto err = writeEncoded(nals, count, out)) return err;
  }
  return std::nullopt;
}

std::optional<platform::Error> H264Track::ownPictureQueued() {
  ++framesSinceEncoder_;
  // x264 holds back its last pictures until it is given another, and ours
  // wait behind them. Once it has been left alone for half a second it gives
  // them up and is closed (a drained x264 takes no more pictures); it opens
  // again when a picture needs it, which then starts with a key picture.
  if (encoder_ && framesSinceEncoder_ >= std::max<std::int64_t>(settings_.expectedSourceFrameRate / 2, 1) &&
      !pending_.empty() && pending_.front().kind == Pending::Kind::encoded)
    if (auto err = closeEncoder()) return err;
  return writeOwnPictures();
}

std::optional<platform::Error> H264Track::closeEncoder() {
  if (!encoder_) return std::nullopt;
  if (auto err = drainEncoder()) return err;
  encoder_.reset();
  releaseHints(INT64_MAX);
  lastChanged_.reset();
  refinable_ = false;
  encoderStale_ = true;
  return std::nullopt;
}

std::optional<platform::Error> H264Track::reopenEncoder() {
  // Opened as at first, so that its stream headers are the file's; then made fast again if it was.
  auto encoder = openEncoder(settings_, tuning_);
  if (!encoder) return encoder.error();
  const auto headers = streamHeaders(*encoder.value());
  if (!headers) return encoderFailure("cannot make its headers");
  if (headers->parameterSets != headers_) return encoderFailure("opened again with other stream headers");
  encoder_ = std::move(encoder.value());
  if (fast_) {
    fast_ = false;
    return setFast(true);
  }
  return std::nullopt;
}

std::optional<platform::Error> H264Track::finish() {
  if (auto err = drainEncoder()) return err;
  if (!pending_.empty()) return encoderFailure("kept back frame " + std::to_string(pending_.front().pts));
  return muxer_->finish();
}

std::uint32_t H264Track::takeFrameNum() {
  const std::uint32_t n = nextFrameNum_;
  if (skip_) nextFrameNum_ = (n + 1) & ((std::uint32_t{1} << skip_->log2MaxFrameNum) - 1);
  return n;
}

std::optional<platform::Error> H264Track::writeEncoded(const x264_nal_t* nals, int count, const x264_picture_t& out) {
  // Without B-frames x264 returns pictures in the order it took them.
  if (pending_.empty() || pending_.front().kind != Pending::Kind::encoded || pending_.front().pts != out.i_pts)
    return encoderFailure("returned frame " + std::to_string(out.i_pts) + " out of order");
  const Pending picture = pending_.front();
  pending_.pop_front();
  releaseHints(out.i_pts);
  if (out.b_keyframe) lastKeyIndex_ = std::max(lastKeyIndex_, picture.index);

  startPayload();
  bool idr = false, reference = false;
  for (int i = 0; i < count; ++i) {
    idr = idr || nals[i].i_type == NAL_SLICE_IDR;
    reference = reference || (nals[i].i_type == NAL_SLICE && nals[i].i_ref_idc != NAL_PRIORITY_DISPOSABLE);
  }
  // frame_num counts reference pictures from the last IDR, skipped repeats included.
  if (idr) {
    nextFrameNum_ = 0;
    if (out.i_qpplus1 > 0) keyQp_ = out.i_qpplus1 - 1;  // the rows of later key pictures look alike
  }
  const std::uint32_t frameNum = idr ? takeFrameNum() : reference ? takeFrameNum() : nextFrameNum_;
  for (int i = 0; i < count; ++i) {
    const std::span<const std::uint8_t> nal(nals[i].p_payload, static_cast<std::size_t>(nals[i].i_payload));
    const std::size_t startCode = nals[i].b_long_startcode ? 4 : 3;
    const auto body = nal.subspan(std::min(startCode, nal.size()));
    if (skip_ && nals[i].i_type == NAL_SLICE && sliceFrameNum(body, *skip_) != frameNum) {
      payload_.insert(payload_.end(), nal.begin(), nal.begin() + static_cast<std::ptrdiff_t>(startCode));
      if (!renumberSlice(body, *skip_, frameNum, payload_))
        return encoderFailure("wrote a slice that cannot be renumbered");
      continue;
    }
    payload_.insert(payload_.end(), nal.begin(), nal.end());
  }
  if (auto err = writePacket(picture.pts, out.b_keyframe != 0)) return err;
  return writeOwnPictures();
}

std::optional<platform::Error> H264Track::writeOwnPictures() {
  while (!pending_.empty() && pending_.front().kind != Pending::Kind::encoded) {
    const Pending& picture = pending_.front();
    startPayload();
    const bool key = picture.kind == Pending::Kind::rowKey;
    if (key) {
      nextFrameNum_ = 0;
      takeFrameNum();
      payload_.insert(payload_.end(), picture.data.begin(), picture.data.end());
    } else if (picture.kind == Pending::Kind::band) {
      const std::uint32_t frameNum = takeFrameNum();
      std::uint32_t next = 0;  // the first macroblock not written yet
      std::size_t begin = 0;
      for (const auto& slice : picture.slices) {
        if (slice.firstMb > next && !appendSkippedSlice(*skip_, frameNum, next, slice.firstMb - next, payload_))
          return encoderFailure("wrote a skipped slice out of range");
        constexpr std::size_t kStartCode = 4;
        const auto nal = std::span(picture.data).subspan(begin, slice.end - begin);
        payload_.insert(payload_.end(), nal.begin(), nal.begin() + kStartCode);
        if (!renumberSlice(nal.subspan(kStartCode), *skip_, frameNum, payload_))
          return encoderFailure("wrote a band slice that cannot be renumbered");
        begin = slice.end;
        next = slice.firstMb + slice.count;
      }
      if (next < skip_->macroblocks && !appendSkippedSlice(*skip_, frameNum, next, skip_->macroblocks - next, payload_))
        return encoderFailure("wrote a skipped slice out of range");
    } else {
      if (!appendPatchedPicture(*skip_, takeFrameNum(), picture.macroblocks, picture.data, payload_))
        return encoderFailure("wrote a patched picture out of range");
    }
    if (auto err = writePacket(picture.pts, key)) return err;
    pending_.pop_front();
  }
  return std::nullopt;
}

void H264Track::startPayload() {
  payload_.clear();  // keeps its memory for the next picture
  // x264's version SEI leads the file's first picture, whoever wrote it.
  payload_.insert(payload_.end(), sei_.begin(), sei_.end());
  sei_ = {};
}

std::optional<platform::Error> H264Track::writePacket(std::int64_t pts, bool key) {
  return muxer_->writeSample(payload_, pts, key);
}

platform::Error H264Track::encoderFailure(const std::string& what) const {
  std::string why = takeLastLibraryError();
  if (why.empty()) why = "x264 " + what;
  return platform::Error{"the H.264 encoder failed on " + file_.path().string() + ": " + why};
}

}  // namespace dovrin::writer
