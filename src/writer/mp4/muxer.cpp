// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/mp4/muxer.h"

#include <cerrno>
#include <cstring>
#include <limits>

namespace dovrin::writer {
namespace {

std::span<const std::uint8_t> typeBytes(const char* type) {
  return {reinterpret_cast<const std::uint8_t*>(type), 4};
}

}  // namespace

platform::Result<std::unique_ptr<Mp4Muxer>> Mp4Muxer::open(platform::OutputFile& file, mp4::TrackFormat format) {
  if (format.fps == 0 || format.width == 0 || format.height == 0 || format.width > 0xffff || format.height > 0xffff ||
      format.avcC.empty())
    return platform::Error{"cannot write an MP4 track without its size, frame rate and stream headers"};
  format.timescale = mp4::trackTimescale(format.fps);
  std::unique_ptr<Mp4Muxer> muxer(new Mp4Muxer(file, std::move(format)));
  const auto ftyp = mp4::fileTypeBox();
  const auto moov = mp4::fragmentedMovieBox(muxer->format_);
  muxer->fragmentedMovieAt_ = ftyp.size();
  muxer->fragmentedMovieSize_ = moov.size();
  const std::span<const std::uint8_t> parts[] = {ftyp, moov};
  if (auto err = muxer->append(parts)) return *err;
  return muxer;
}

Mp4Muxer::Mp4Muxer(platform::OutputFile& file, mp4::TrackFormat format)
    : file_(file), format_(std::move(format)), frameDuration_(format_.timescale / format_.fps) {}

std::optional<platform::Error> Mp4Muxer::writeSample(std::span<const std::uint8_t> annexB, std::int64_t pts, bool key) {
  if (failed_) return failed_;
  if (pts <= lastPts_ || pts < 0) return platform::Error{"an MP4 sample came out of order"};
  if (!fragment_.sizes.empty()) {
    // The previous picture lasts until this one.
    const std::int64_t gap = pts - lastPts_;
    if (gap > std::numeric_limits<std::uint32_t>::max() / frameDuration_)
      return platform::Error{"an MP4 sample lasts too long"};
    const auto lastDuration = static_cast<std::uint32_t>(gap) * frameDuration_;
    // The first fragment holds the first picture alone, so that the file
    // plays from the moment that picture's length is known; a recording
    // killed in its first second then still leaves a picture.
    const bool first = fragmentsAt_.empty();
    if (first || key || pts - fragmentFirstPts_ >= static_cast<std::int64_t>(format_.fps)) {
      if (auto err = writeFragment(lastDuration)) return err;
    } else {
      fragment_.durations.push_back(lastDuration);
    }
  }
  if (fragment_.sizes.empty()) {
    fragment_.decodeTime = static_cast<std::uint64_t>(pts) * frameDuration_;
    fragmentFirstPts_ = pts;
    if (table_.sizes.empty()) table_.startTime = fragment_.decodeTime;
  }
  const std::size_t before = payload_.size();
  mp4::appendLengthPrefixed(annexB, payload_);
  const std::size_t size = payload_.size() - before;
  if (size > std::numeric_limits<std::uint32_t>::max()) return fail(platform::Error{"an MP4 sample is too large"});
  fragment_.sizes.push_back(static_cast<std::uint32_t>(size));
  fragment_.keys.push_back(key);
  lastPts_ = pts;
  return std::nullopt;
}

std::optional<platform::Error> Mp4Muxer::writeFragment(std::uint32_t lastDuration) {
  fragment_.durations.push_back(lastDuration);
  fragment_.sequence = static_cast<std::uint32_t>(fragmentsAt_.size() + 1);
  const auto mdat = mp4::mediaDataHeader(payload_.size());
  auto moof = mp4::fragmentBox(fragment_, mdat.size());
  // Typed `free` until all of it is in the file: a fragment cut short is skipped.
  std::memcpy(moof.data() + mp4::kTypeOffset, "free", 4);
  const std::uint64_t moofAt = end_;
  const std::span<const std::uint8_t> parts[] = {moof, mdat, payload_};
  if (auto err = append(parts)) return err;
  if (auto err = syncIfDue()) return err;
  if (auto err = rename(moofAt, "moof")) return err;

  fragmentsAt_.push_back(moofAt);
  const auto firstSample = static_cast<std::uint32_t>(table_.sizes.size() + 1);
  table_.chunks.push_back({moofAt + moof.size() + mdat.size(), static_cast<std::uint32_t>(fragment_.sizes.size())});
  for (std::size_t i = 0; i < fragment_.sizes.size(); ++i)
    if (fragment_.keys[i]) table_.syncSamples.push_back(firstSample + static_cast<std::uint32_t>(i));
  table_.sizes.insert(table_.sizes.end(), fragment_.sizes.begin(), fragment_.sizes.end());
  table_.durations.insert(table_.durations.end(), fragment_.durations.begin(), fragment_.durations.end());
  fragment_.sizes.clear();
  fragment_.durations.clear();
  fragment_.keys.clear();
  payload_.clear();
  return std::nullopt;
}

std::optional<platform::Error> Mp4Muxer::finish() {
  if (failed_) return failed_;
  if (!fragment_.sizes.empty())
    if (auto err = writeFragment(frameDuration_)) return err;  // the last picture lasts one frame
  // Each step leaves a playable file. Players walk the top-level boxes in
  // order and take fragments for a movie box's only when that box comes
  // first, so the fragments are retired behind one free box that reaches from
  // the first movie box to the complete index, written in one go; once they
  // are free boxes themselves, that box shrinks back to the first movie box.
  const std::uint64_t indexAt = end_;
  const auto moov = mp4::finishedMovieBox(format_, table_);
  const std::span<const std::uint8_t> parts[] = {moov};
  if (auto err = append(parts)) return err;
  if (auto err = syncNow()) return err;
  if (auto err = overwrite(fragmentedMovieAt_, mp4::freeBoxHeader(indexAt - fragmentedMovieAt_))) return err;
  if (auto err = syncNow()) return err;
  for (const std::uint64_t at : fragmentsAt_)
    if (auto err = rename(at, "free")) return err;
  if (auto err = syncNow()) return err;
  if (auto err = overwrite(fragmentedMovieAt_, mp4::freeBoxHeader(fragmentedMovieSize_))) return err;
  return syncNow();
}

std::optional<platform::Error> Mp4Muxer::append(std::span<const std::span<const std::uint8_t>> parts) {
  if (auto err = file_.append(parts)) return fail(*err);
  for (const auto& p : parts) end_ += p.size();
  return std::nullopt;
}

std::optional<platform::Error> Mp4Muxer::rename(std::uint64_t boxOffset, const char* type) {
  return overwrite(boxOffset + mp4::kTypeOffset, typeBytes(type));
}

std::optional<platform::Error> Mp4Muxer::overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (auto err = file_.overwrite(offset, bytes)) return fail(*err);
  return std::nullopt;
}

std::optional<platform::Error> Mp4Muxer::syncNow() {
  lastSync_ = std::chrono::steady_clock::now();
  if (auto err = file_.sync()) return fail(*err);
  return std::nullopt;
}

std::optional<platform::Error> Mp4Muxer::syncIfDue() {
  const auto now = std::chrono::steady_clock::now();
  if (lastSync_ && now - *lastSync_ < kSyncInterval) return std::nullopt;
  return syncNow();
}

std::optional<platform::Error> Mp4Muxer::fail(platform::Error e) {
  failed_ = e;
  return e;
}

}  // namespace dovrin::writer
