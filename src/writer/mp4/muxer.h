// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/error.h"
#include "platform/output_file.h"
#include "writer/mp4/boxes.h"

namespace dovrin::writer {

// Writes one H.264 track so that the file is a playable MP4 at every moment:
// a movie box announcing fragments, then one moof+mdat per second of video at
// most (a fragment also ends before each key frame; the first holds only the
// first picture, written as soon as the second comes). Each fragment goes in
// with its moof typed `free` and is made a moof once all of it is written, so
// a fragment cut short by a crash or a full disk is skipped by players.
// finish() appends the complete index (a movie box at the end) and turns the
// first movie box and every moof into `free` boxes: an ordinary MP4 whose
// samples never moved, finished in time that grows with the index only, and
// playable at every step of the way.
class Mp4Muxer {
 public:
  // Writes the file header; `format.timescale` is filled in from the frame rate.
  static platform::Result<std::unique_ptr<Mp4Muxer>> open(platform::OutputFile& file, mp4::TrackFormat format);

  // One picture as Annex B NAL units, presented at `pts` frames; pts must rise.
  std::optional<platform::Error> writeSample(std::span<const std::uint8_t> annexB, std::int64_t pts, bool key);
  // Writes the last fragment and turns the file into an ordinary MP4.
  std::optional<platform::Error> finish();

  // How often a fragment is made durable at most: a power cut loses about this much.
  static constexpr std::chrono::seconds kSyncInterval{1};

 private:
  Mp4Muxer(platform::OutputFile& file, mp4::TrackFormat format);
  std::optional<platform::Error> writeFragment(std::uint32_t lastDuration);
  std::optional<platform::Error> append(std::span<const std::span<const std::uint8_t>> parts);
  std::optional<platform::Error> rename(std::uint64_t boxOffset, const char* type);
  std::optional<platform::Error> overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  std::optional<platform::Error> syncIfDue();
  std::optional<platform::Error> syncNow();
  std::optional<platform::Error> fail(platform::Error e);

  platform::OutputFile& file_;
  const mp4::TrackFormat format_;
  const std::uint32_t frameDuration_;  // in track time
  std::uint64_t end_ = 0;              // bytes in the file
  std::uint64_t fragmentedMovieAt_ = 0;
  std::uint64_t fragmentedMovieSize_ = 0;
  std::vector<std::uint64_t> fragmentsAt_;  // where each moof begins
  mp4::SampleTable table_;
  std::optional<platform::Error> failed_;  // the file takes nothing more once a write failed
  std::optional<std::chrono::steady_clock::time_point> lastSync_;

  // The fragment being gathered.
  mp4::Fragment fragment_;
  std::vector<std::uint8_t> payload_;
  std::int64_t fragmentFirstPts_ = 0;
  std::int64_t lastPts_ = -1;
};

}  // namespace dovrin::writer
