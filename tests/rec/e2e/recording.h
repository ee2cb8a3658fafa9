// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Runs the built recorder as a host does and reads its files back with
// ffprobe and ffmpeg.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace dovrin::test {

using Json = nlohmann::json;

// A folder that goes away with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// One `dovrin-rec record` run with its control pipe and event lines.
class Recording {
 public:
  explicit Recording(std::vector<std::string> options, const HostedProcess::Options& host = {});

  // The next event line, parsed; none at the deadline or at the end of output.
  std::optional<Json> nextEvent(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Waits for the "started" line (skipping nothing: it must be the first line).
  std::optional<Json> started();
  // Reads event lines while `duration` of recording passes.
  void recordFor(std::chrono::milliseconds duration);
  void send(const std::string& line) { child_.write(line + "\n"); }
  // Waits for the exit, then returns every event line of the run.
  std::optional<int> finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  const std::vector<Json>& events() const { return events_; }
  std::vector<Json> eventsNamed(const std::string& ev) const;
  HostedProcess& process() { return child_; }

 private:
  HostedProcess child_;
  std::vector<Json> events_;
};

// The first video stream and the decoded frames of an MP4 file.
struct VideoFile {
  bool readable = false;
  std::string codec;
  std::int64_t width = 0, height = 0;
  std::int64_t streams = 0;
  double duration = 0;
  std::vector<double> frameTimes;  // presentation times of the decoded frames, seconds
};
// Also checks the file's H.264 stream against its level and numbering rules.
VideoFile probe(const std::filesystem::path& file);

// Frame `index` decoded to RGB, three bytes a pixel, rows packed.
std::vector<std::uint8_t> frameRgb(const std::filesystem::path& file, std::int64_t index);
// Every decoded frame as frameRgb gives it, in order.
std::vector<std::vector<std::uint8_t>> allFramesRgb(const std::filesystem::path& file, std::int64_t width,
                                                    std::int64_t height);
// A digest of every decoded frame, in order.
std::vector<std::string> frameDigests(const std::filesystem::path& file);

struct Rgb {
  int r = 0, g = 0, b = 0;
};
Rgb pixel(const std::vector<std::uint8_t>& rgb, std::int64_t width, std::int64_t x, std::int64_t y);
// Close enough for a colour that went through 4:2:0 H.264.
bool near(Rgb a, std::uint32_t rgb, int tolerance = 40);

}  // namespace dovrin::test
