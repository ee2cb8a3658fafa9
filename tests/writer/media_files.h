// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Helpers for the writer tests: a track set up the way the recorder sets one
// up, frames to feed it, and ffprobe / ffmpeg to read the file back.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/writer.h"
#include "rec/engine/recorder.h"
#include "support/case_name.h"
#include "support/process.h"
#include "writer/h264/encoder_tuning.h"

namespace dovrin::platform::test {

// A temporary folder that is removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The writer as the recorder's entry file wires it: files on the Linux file system.
std::shared_ptr<Media> makeMedia(const writer::EncoderTuning& tuning = {});

// `tuning` writing the pictures `mode` names.
writer::EncoderTuning inMode(writer::PictureMode mode, writer::EncoderTuning tuning = {});

// The cases of a table in both picture modes: as they are (the writer's own
// pictures), and again in the plain mode with "Plain" after their names.
// A case names its mode in a field `pictures`.
const char* plainName(const char* name);
template <class Case>
std::vector<Case> inBothModes(std::vector<Case> cases) {
  std::vector<Case> both = cases;
  for (Case c : cases) {
    c.pictures = writer::PictureMode::plain;
    c.name = plainName(c.name);
    both.push_back(c);
  }
  return both;
}

// The recorder's bit-rate rule, so the writer is tested with the rates it gets.
using rec::averageBitRate;

struct Track {
  std::shared_ptr<AssetWriter> writer;
  std::shared_ptr<WriterInput> input;
  std::shared_ptr<PixelBufferAdaptor> adaptor;
  std::int64_t w = 0, h = 0, fps = 0;
};

// A writer, input and adaptor with the recorder's settings, not started. In
// real time (as the recorder feeds it) the writer keeps time before pictures;
// otherwise it takes every picture and says when it cannot take more.
Track makeTrack(std::shared_ptr<AssetWriter> writer, std::int64_t w, std::int64_t h, std::int64_t fps,
                bool realTime = false);
// startWriting and a session from time zero.
bool start(Track& t);

// Waits (up to a deadline) until the input is ready, then appends frame k.
bool appendWhenReady(Track& t, const PixelBufferRef& frame, std::int64_t k,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10));

struct FinishOutcome {
  bool called = false;  // within the deadline
  bool onCallerThread = false;
  WriterStatus status = WriterStatus::unknown;
  std::optional<Error> error;
  std::shared_ptr<int> calls;  // how many times the completion ran
};
// markAsFinished, finishWriting, and waits for the completion.
FinishOutcome finish(Track& t, std::chrono::seconds deadline = std::chrono::seconds(30));

// Pictures: a moving gradient (cheap, smooth) and moving noise (hard to compress).
void drawGradient(PixelBuffer& b, std::int64_t k);
void drawNoise(PixelBuffer& b, std::int64_t k);
void fill(PixelBuffer& b, std::uint32_t bgra);

std::string quoted(const std::filesystem::path& p);

// ffprobe's view of the file: the streams, the video packets and decoded frames.
nlohmann::json probe(const std::filesystem::path& file);
// Every frame decoded to BGRA.
std::vector<std::vector<std::uint8_t>> decodeBgra(const std::filesystem::path& file, int w, int h);

using dovrin::test::CaseName;
using dovrin::test::PrintTo;
using dovrin::test::runShell;

}  // namespace dovrin::platform::test
