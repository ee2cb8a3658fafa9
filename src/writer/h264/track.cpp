// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/h264/track.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

#include "writer/av_log.h"
#include "writer/h264/levels.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace dovrin::writer {
namespace {

// H.264 levels end at 8192 × 4320 luma samples per side or so; the MP4 track
// header holds 16 bits. Anything beyond what x264 takes is refused up front.
constexpr std::int64_t kMaxSide = 16384;

// Gives the first rule broken, or none. A side of 1 passes the range test and falls to the
// evenness test, so 2 is the smallest side accepted.
std::optional<platform::Error> checkSettings(const platform::VideoSettings& s) {
  const std::string size = std::to_string(s.width) + "×" + std::to_string(s.height);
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

// Both the verdict in `describe` and the charge in `queuePatched` use this figure, so a picture
// pays exactly what it was judged by.
std::size_t rawBytesOf(const MacroblockMap& changed) {
  return changed.count() * (kRawMacroblockBytes + 2);
}

}  // namespace

// x264 opens first because its headers decide the rest: the skip layout, the numbering, the slice
// limit and the avcC. An error at any step drops the half-built track with its `unique_ptr`.
platform::Result<std::unique_ptr<H264Track>> H264Track::open(platform::OutputFile& file,
                                                             const platform::VideoSettings& settings,
                                                             const EncoderTuning& tuning) {
  if (auto bad = checkSettings(settings)) return *bad;
  std::unique_ptr<H264Track> track(new H264Track(file, settings, tuning));
  auto opened = track->x264_.openFirst();
  if (!opened) return opened.error();

  const std::int64_t fps = settings.expectedSourceFrameRate;
  // SPS and PPS make the extradata (the muxer turns them into the avcC); the SEI leads the first frame.
  const std::vector<std::uint8_t>& headers = opened.value().headers.parameterSets;
  // `headers` refers to another member of the same result, so moving the SEI out leaves it intact
  // for the reads below.
  track->sei_ = std::move(opened.value().headers.sei);
  // A skipped picture copies the one reference frame: with more, repeats go through the encoder.
  if (opened.value().referenceFrames == 1) track->skip_ = readSkipLayout(headers);
  track->sequence_ = readSequenceHeader(headers);
  // Numbering exists exactly when a skip layout does. `writeOwnPictures` dereferences both
  // untested, so a picture not coded by x264 may be queued only when the layout was read.
  if (track->skip_) track->numbering_.emplace(track->skip_->log2MaxFrameNum);

  StreamTraits& traits = track->traits_;
  traits.keyInterval = opened.value().keyInterval;
  traits.fps = fps;
  // Rounded up, so a partly covered macroblock counts: with macroblocks of 16, a height of 1080
  // gives 1095 / 16 = 68 rows.
  traits.columns = static_cast<int>((settings.width + kMacroblock - 1) / kMacroblock);
  traits.rows = static_cast<int>((settings.height + kMacroblock - 1) / kMacroblock);
  // The level x264 chose bounds the slices of every picture, ours too.
  if (track->sequence_) traits.maxSlices = maxSlicesPerPicture(*track->sequence_, fps);
  traits.ownPictures = track->skip_ && tuning.pictures == PictureMode::own;
  // A null result is no error: `rowKeys` turns false below and the track goes on without row keys.
  if (traits.ownPictures) track->keyRows_ = KeyRows::open(settings, tuning, *track->skip_, traits.maxSlices);
  traits.rowKeys = track->keyRows_ != nullptr;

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

H264Track::H264Track(platform::OutputFile& file, const platform::VideoSettings& settings, const EncoderTuning& tuning)
    : file_(file),
      settings_(settings),
      tuning_(tuning),
      raw_(settings.averageBitRate, settings.expectedSourceFrameRate),
      x264_(settings, tuning) {}

// A bucket in bytes that starts full, holds half a second of the average bit rate and refills at a
// quarter of that rate. At 8,000,000 bit/s and 60 fps it holds 500,000 bytes and gains 4,166 a
// frame. `tokens_` is set from `capacity_`, which must therefore be declared before it.
H264Track::RawBudget::RawBudget(std::int64_t bitRate, std::int64_t fps)
    : capacity_(bitRate / 8 / 2), perFrame_(bitRate / 8 / 4 / std::max<std::int64_t>(fps, 1)), tokens_(capacity_) {}

// Dryness ends only at a full bucket, not at the first token gained, so that raw pictures do not
// flicker on and off. In the example above, an empty bucket needs 121 frames, about two seconds.
void H264Track::RawBudget::frameDue() {
  tokens_ = std::min(capacity_, tokens_ + perFrame_);
  if (tokens_ == capacity_) dry_ = false;
}

// Only judges; `take` pays. `tooLarge` is tested before `short_` to tell a picture that even a
// full bucket would refuse from one that may fit after more refills. With a capacity of 500,000
// the limit for one picture is 125,000 bytes.
RawVerdict H264Track::RawBudget::verdict(std::size_t bytes) const {
  const auto wanted = static_cast<std::int64_t>(std::min<std::size_t>(bytes, INT64_MAX));
  if (dry_) return RawVerdict::dry;
  // One picture takes at most a quarter of the bucket: a larger change is x264's to code.
  if (wanted > capacity_ / 4) return RawVerdict::tooLarge;
  if (wanted > tokens_) return RawVerdict::short_;
  return RawVerdict::fits;
}

// The balance is not tested here: a sum above it leaves it negative, to be paid back by later
// `frameDue` calls.
void H264Track::RawBudget::take(std::size_t bytes) {
  tokens_ -= static_cast<std::int64_t>(std::min<std::size_t>(bytes, INT64_MAX));
}

// Without a map, the fields about the change keep their defaults. The raw verdict and `bandHolds`
// are snapshots, so `carryOut` must correct `bandHolds` when it drops the band.
PictureChange H264Track::describe(std::int64_t index, Repeat repeat, const MacroblockMap* changed) const {
  PictureChange picture;
  picture.index = index;
  picture.repeat = repeat;
  picture.hasMap = changed != nullptr;
  if (!changed) return picture;
  picture.anyChanged = changed->any();
  picture.area = changedArea(*changed);
  picture.raw = raw_.verdict(rawBytesOf(*changed));
  picture.bandHolds = band_ && band_->holds(*changed);
  return picture;
}

// Looking at the front of the queue is enough to know whether x264 owes a picture:
// `writeOwnPictures` clears the other kinds from the front, so an x264 entry still waiting
// surfaces there.
Coders H264Track::coders() const {
  return {x264_.isOpen(), !pending_.empty() && pending_.front().kind == PictureKind::x264, band_ != nullptr};
}

// Plans the picture and carries the plan out, again if the band refuses it. The index, the refill
// and the note to `keyRows_` stay outside the loop so that a second round does not count the frame
// twice.
std::optional<platform::Error> H264Track::encode(const AVFrame& frame, Repeat repeat, const MacroblockMap* changed) {
  const std::int64_t index = nextIndex_++;
  raw_.frameDue();
  PictureChange picture = describe(index, repeat, changed);
  if (picture.changes() && keyRows_) {
    if (changed)
      keyRows_->changed(*changed);
    else
      keyRows_->changedEverywhere();
  }
  for (;;) {
    const PicturePlan plan = planPicture(traits_, state_, coders(), picture);
    // Kept because `state_` takes on the plan's outcome before the work is done; a refused band
    // picture needs the old state back.
    const CoderState before = state_;
    state_ = plan.next;
    if (auto done = carryOut(plan, frame, changed, picture, before)) return *done;
  }
}

// The outer optional is empty when the picture must be planned again. Otherwise the inner one is
// the result for `encode`: an error, or none on success.
std::optional<std::optional<platform::Error>> H264Track::carryOut(const PicturePlan& plan, const AVFrame& frame,
                                                                  const MacroblockMap* changed, PictureChange& picture,
                                                                  const CoderState& before) {
  if (plan.rawRunsDry) raw_.runDry();
  if (plan.closeBand) band_.reset();
  switch (plan.kind) {
    case PictureKind::x264:
      // Returns without the steps after the switch: `writeEncoded` itself writes the pictures
      // waiting behind the one x264 returns.
      return codeWithX264(frame, plan, changed);
    case PictureKind::repeat:
      pending_.push_back({frame.pts, picture.index, PictureKind::repeat, {}, {}});
      break;
    case PictureKind::patched:
      queuePatched(frame, picture.index, *changed);
      break;
    case PictureKind::rowKey:
      if (auto err = queueRowKey(frame, picture.index)) return err;
      if (plan.refreshBand) band_->refresh();
      break;
    case PictureKind::band: {
      auto queued = queueBandPicture(plan, frame, changed);
      if (!queued) return queued.error();
      if (queued.value()) break;
      // Refused: planned again without the band, x264 having seen none of its pictures.
      band_.reset();
      // A band refused at its opening is noted in both the state and `picture`, from which the
      // next round plans. One refused later has the state before this plan restored, then marked
      // closed.
      if (plan.bandArea) {
        state_.bandOpeningFailed(false);
        picture.bandOpeningRefused = true;
      } else {
        state_ = before;
        state_.bandClosed();
      }
      picture.bandHolds = false;
      return std::nullopt;
    }
  }
  // This picture is already queued, so draining x264 first writes the older pictures and may write
  // this one too; the call below then finds nothing left.
  if (plan.closeX264)
    if (auto err = closeX264()) return err;
  return writeOwnPictures();
}

// False means refused with nothing queued; an error means x264 could not be drained. After false
// the caller must drop the band, whose coder may already have coded a picture that will not be
// written.
platform::Result<bool> H264Track::queueBandPicture(const PicturePlan& plan, const AVFrame& frame,
                                                   const MacroblockMap* changed) {
  if (plan.bandArea) {
    // x264 goes first: the two at once would hold both their memories.
    if (auto err = closeX264()) return *err;
    band_ = BandCoder::open(settings_, tuning_, *skip_, *plan.bandChanges, *plan.bandArea);
    if (!band_) {
      state_.bandOpeningFailed(true);  // it would not open another time either
      return false;
    }
  }
  auto coded = band_->code(frame, changed);
  // x264 cut its slices otherwise than the band was chosen for: the picture would pass the level's slice limit.
  if (!coded || (traits_.maxSlices && slicesOfBandPicture(coded->slices, skip_->macroblocks) > *traits_.maxSlices))
    return false;
  Pending picture{frame.pts, nextIndex_ - 1, PictureKind::band, {}, {}};
  picture.band = std::move(*coded);
  pending_.push_back(std::move(picture));
  return true;
}

// `keyQp_` must be set, which happens once `writeEncoded` has seen a key picture of x264 that
// carries a quantiser. The frame number and IDR id wait until the picture is written.
std::optional<platform::Error> H264Track::queueRowKey(const AVFrame& frame, std::int64_t index) {
  Pending picture{frame.pts, index, PictureKind::rowKey, {}, {}};
  if (auto err = keyRows_->appendKeyPicture(frame, *keyQp_, picture.data)) return err;
  pending_.push_back(std::move(picture));
  return std::nullopt;
}

// The macroblocks are taken from the frame now because the picture may wait in the queue behind
// ones x264 still holds.
void H264Track::queuePatched(const AVFrame& frame, std::int64_t index, const MacroblockMap& changed) {
  raw_.take(rawBytesOf(changed));
  Pending picture{frame.pts, index, PictureKind::patched, {}, {}};
  takeRawMacroblocks(frame, static_cast<int>(settings_.width), static_cast<int>(settings_.height), changed,
                     picture.macroblocks, picture.data);
  pending_.push_back(std::move(picture));
}

std::optional<platform::Error> H264Track::codeWithX264(const AVFrame& frame, const PicturePlan& plan,
                                                       const MacroblockMap* changed) {
  // Queued before encoding because x264 may return this very picture from the call below, and
  // `writeEncoded` matches it against the queue.
  pending_.push_back({frame.pts, nextIndex_ - 1, PictureKind::x264, {}, {}});
  X264Executor::Output out;
  if (auto why = x264_.encode(frame, plan.key, plan.hints, changed, out)) return encoderFailure(*why);
  if (out.count == 0) return std::nullopt;  // held back by the encoder's threads
  return writeEncoded(out);
}

std::optional<platform::Error> H264Track::drainX264() {
  while (x264_.holding()) {
    X264Executor::Output out;
    if (auto why = x264_.drainOne(out)) return encoderFailure(*why);
    if (out.count > 0)
      if (auto err = writeEncoded(out)) return err;
  }
  return std::nullopt;
}

// Does nothing when x264 is closed, so callers need not ask. Closing without draining would leave
// x264 entries in the queue that block every picture behind them.
std::optional<platform::Error> H264Track::closeX264() {
  if (!x264_.isOpen()) return std::nullopt;
  if (auto err = drainX264()) return err;
  x264_.close();
  return std::nullopt;
}

std::optional<platform::Error> H264Track::setFast(bool fast) {
  if (auto why = x264_.setFast(fast)) return encoderFailure(*why);
  return std::nullopt;
}

std::optional<platform::Error> H264Track::finish() {
  if (auto err = drainX264()) return err;
  // After the drain, only a picture x264 never returned can hold up the queue; the file is not
  // finished with one missing.
  if (!pending_.empty()) return encoderFailure("kept back frame " + std::to_string(pending_.front().pts));
  return muxer_->finish();
}

std::optional<platform::Error> H264Track::writeEncoded(const X264Executor::Output& out) {
  // Without B-frames x264 returns pictures in the order it took them.
  if (pending_.empty() || pending_.front().kind != PictureKind::x264 || pending_.front().pts != out.picture.i_pts)
    return encoderFailure("returned frame " + std::to_string(out.picture.i_pts) + " out of order");
  // Copied out because `pop_front` destroys the entry.
  const std::int64_t index = pending_.front().index, pts = pending_.front().pts;
  pending_.pop_front();
  x264_.returned(out.picture.i_pts);
  const X264Picture coded = describeX264Picture(out, numbering_ && skip_ ? &*skip_ : nullptr);
  // The rows of later key pictures look alike: they take the quantiser of
  // x264's last, as its slices carry it (x264 says nothing of it on output).
  if (coded.keyQp) keyQp_ = coded.keyQp;
  state_.x264Wrote(index, out.picture.b_keyframe != 0, coded.keyQp.has_value());

  startPayload();
  if (numbering_) {
    using Role = PictureNumbering::Role;
    // x264 does not count the pictures made here, so its own numbers would not fit the merged
    // stream. `next` must be called once for each picture, in the order they are written.
    const auto numbers = numbering_->next(coded.idr         ? Role::idr
                                          : coded.reference ? Role::reference
                                                            : Role::nonReference,
                                          coded.idrPicId.value_or(0));
    if (!appendX264Picture(out, coded, &*skip_, numbers, payload_))
      return encoderFailure("wrote a slice that cannot be renumbered");
  } else if (!appendX264Picture(out, coded, nullptr, {}, payload_)) {
    return encoderFailure("wrote a slice that cannot be renumbered");
  }
  if (auto err = writePacket(pts, out.picture.b_keyframe != 0)) return err;
  return writeOwnPictures();
}

// Stops at the first picture x264 still owes, which keeps the file in the order the frames came.
std::optional<platform::Error> H264Track::writeOwnPictures() {
  using Role = PictureNumbering::Role;
  while (!pending_.empty() && pending_.front().kind != PictureKind::x264) {
    // A reference into the queue, so the entry is popped only after its packet is written.
    const Pending& picture = pending_.front();
    startPayload();
    const bool key = picture.kind == PictureKind::rowKey;
    const auto numbers = numbering_->next(key ? Role::idr : Role::reference, PictureNumbering::kRowKeyIdrPicId);
    bool written = true;
    // Repeats and patched pictures share the last branch: a repeat was queued with no macroblocks
    // and no data, so all of it is skipped.
    if (key)
      written = appendRowKey(picture.data, *skip_, *numbers.idrPicId, payload_);
    else if (picture.kind == PictureKind::band)
      written = appendBandPicture(picture.band, *skip_, numbers.frameNum, payload_);
    else
      written = appendPatchedPicture(*skip_, numbers.frameNum, picture.macroblocks, picture.data, payload_);
    if (!written) return encoderFailure("wrote a slice that cannot be renumbered");
    if (auto err = writePacket(picture.pts, key)) return err;
    pending_.pop_front();
  }
  return std::nullopt;
}

void H264Track::startPayload() {
  payload_.clear();  // keeps its memory for the next picture
  // x264's version SEI leads the file's first picture, whoever wrote it.
  payload_.insert(payload_.end(), sei_.begin(), sei_.end());
  // Emptied once used, so later pictures get no SEI from here.
  sei_ = {};
}

std::optional<platform::Error> H264Track::writePacket(std::int64_t pts, bool key) {
  return muxer_->writeSample(payload_, pts, key);
}

// A message left by the library wins over `what`, which is used only when there is none.
platform::Error H264Track::encoderFailure(const std::string& what) const {
  std::string why = takeLastLibraryError();
  if (why.empty()) why = "x264 " + what;
  return platform::Error{"the H.264 encoder failed on " + file_.path().string() + ": " + why};
}

}  // namespace dovrin::writer
