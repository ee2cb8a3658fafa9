// SPDX-License-Identifier: GPL-2.0-or-later
#include "rec/e2e/recording.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/h264_stream_check.h"

namespace dovrin::test {
namespace {

using Clock = std::chrono::steady_clock;

Finished tool(const std::vector<std::string>& argv) {
  return runToEnd(argv, {}, std::chrono::seconds(120));
}

}  // namespace

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dovrin-e2e-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Recording::Recording(std::vector<std::string> options, const HostedProcess::Options& host)
    : child_([&] {
        options.insert(options.begin(), {DOVRIN_REC_PATH, "record"});
        return HostedProcess(options, host);
      }()) {}

std::optional<Json> Recording::nextEvent(std::chrono::milliseconds timeout) {
  const auto line = child_.readLine(timeout);
  if (!line) return std::nullopt;
  Json event = Json::parse(*line, nullptr, false);
  events_.push_back(event);
  return event;
}

std::optional<Json> Recording::started() {
  auto first = nextEvent();
  if (!first || first->value("ev", "") != "started") return std::nullopt;
  return first;
}

void Recording::recordFor(std::chrono::milliseconds duration) {
  const auto end = Clock::now() + duration;
  for (auto left = duration; left.count() > 0;
       left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()))
    nextEvent(left);
}

std::optional<int> Recording::finish(std::chrono::milliseconds timeout) {
  const auto status = child_.wait(timeout);
  while (nextEvent(std::chrono::milliseconds(0))) {
  }
  return status;
}

std::vector<Json> Recording::eventsNamed(const std::string& ev) const {
  std::vector<Json> found;
  for (const auto& e : events_)
    if (e.is_object() && e.value("ev", "") == ev) found.push_back(e);
  return found;
}

VideoFile probe(const std::filesystem::path& file) {
  VideoFile v;
  const auto r =
      tool({"ffprobe", "-v", "error", "-show_entries",
            "stream=codec_type,codec_name,width,height:format=duration:frame=pts_time,best_effort_timestamp_time",
            "-of", "json", file.string()});
  if (r.status != 0) return v;
  const Json j = Json::parse(r.out, nullptr, false);
  if (!j.is_object() || !j.contains("streams") || j["streams"].empty()) return v;
  v.streams = static_cast<std::int64_t>(j["streams"].size());
  const Json& s = j["streams"][0];
  v.codec = s.value("codec_name", "");
  v.width = s.value("width", 0);
  v.height = s.value("height", 0);
  if (j.contains("format")) v.duration = std::atof(j["format"].value("duration", "0").c_str());
  if (j.contains("frames"))
    for (const auto& f : j["frames"]) {
      const std::string t = f.value("pts_time", f.value("best_effort_timestamp_time", "nan"));
      v.frameTimes.push_back(std::atof(t.c_str()));
    }
  v.readable = true;
  // Every file a test records must hold to what its stream signals, whatever else the test looks at.
  const auto check = checkH264File(file);
  EXPECT_TRUE(check.faults.empty()) << file.filename().string() << ": " << describe(check);
  return v;
}

std::vector<std::uint8_t> frameRgb(const std::filesystem::path& file, std::int64_t index) {
  const auto r =
      tool({"ffmpeg", "-v", "error", "-i", file.string(), "-vf", "select=eq(n\\," + std::to_string(index) + ")",
            "-fps_mode", "passthrough", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  if (r.status != 0) return {};
  return {r.out.begin(), r.out.end()};
}

std::vector<std::vector<std::uint8_t>> allFramesRgb(const std::filesystem::path& file, std::int64_t width,
                                                    std::int64_t height) {
  const auto r = tool({"ffmpeg", "-v", "error", "-i", file.string(), "-fps_mode", "passthrough", "-f", "rawvideo",
                       "-pix_fmt", "rgb24", "-"});
  std::vector<std::vector<std::uint8_t>> frames;
  const auto size = static_cast<std::size_t>(width * height * 3);
  if (r.status != 0 || size == 0) return frames;
  for (std::size_t at = 0; at + size <= r.out.size(); at += size)
    frames.emplace_back(r.out.begin() + static_cast<std::ptrdiff_t>(at),
                        r.out.begin() + static_cast<std::ptrdiff_t>(at + size));
  return frames;
}

std::vector<std::string> frameDigests(const std::filesystem::path& file) {
  const auto r =
      tool({"ffmpeg", "-v", "error", "-i", file.string(), "-fps_mode", "passthrough", "-f", "framemd5", "-"});
  std::vector<std::string> digests;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    digests.push_back(line.substr(line.rfind(',') + 1));
  }
  return digests;
}

Rgb pixel(const std::vector<std::uint8_t>& rgb, std::int64_t width, std::int64_t x, std::int64_t y) {
  const std::size_t at = static_cast<std::size_t>((y * width + x) * 3);
  if (at + 2 >= rgb.size()) return {-1000, -1000, -1000};
  return {rgb[at], rgb[at + 1], rgb[at + 2]};
}

bool near(Rgb a, std::uint32_t rgb, int tolerance) {
  const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  return std::abs(a.r - r) <= tolerance && std::abs(a.g - g) <= tolerance && std::abs(a.b - b) <= tolerance;
}

}  // namespace dovrin::test
