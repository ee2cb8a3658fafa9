// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/dispatch.h"
#include "platform/sim/media.h"
#include "platform/sim/screen.h"
#include "rec/engine/recorder.h"
#include "rec/events.h"
#include "recorder_peer.h"
#include "support/case_name.h"
#include "support/death_test_output.h"

namespace dovrin::rec::test {

// Event lines, each parsed; a line that is not JSON fails the test.
std::vector<Json> parseLines(const std::string& text);
std::vector<Json> linesWithEv(const std::vector<Json>& lines, const std::string& ev);

// Standard output of this process, sent to a file until lines() is called.
class CapturedStdout {
 public:
  CapturedStdout();
  ~CapturedStdout();
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;
  std::vector<Json> lines();

 private:
  void restore();
  std::filesystem::path path_;
  int saved_ = -1;
};

using dovrin::test::CaseName;
using dovrin::test::PrintTo;

// A BGRA image whose every pixel tells where it is: B = x, G = y, R = tag.
platform::PixelBufferRef image(std::int64_t width, std::int64_t height, std::uint8_t tag = 0);

// The hand-driven dispatch, with a record of the timers asked for. Held
// timers never fire by themselves: the test runs their firings with fire(),
// so ticks happen exactly where the test puts them.
class SpyDispatch final : public platform::Dispatch {
 public:
  explicit SpyDispatch(std::shared_ptr<platform::sim::ManualDispatch> inner) : inner_(std::move(inner)) {}

  bool holdTimers = true;
  std::vector<std::chrono::nanoseconds> intervals;
  std::vector<std::string> timerQueues;  // label of the queue of each timer

  double now() override { return inner_->now(); }
  std::shared_ptr<platform::SerialQueue> serialQueue(std::string label) override;
  using platform::Dispatch::repeatingTimer;
  std::shared_ptr<platform::TimerSource> repeatingTimer(std::shared_ptr<platform::SerialQueue> queue,
                                                        std::chrono::nanoseconds firstAfter,
                                                        std::chrono::nanoseconds interval,
                                                        std::function<void()> handler) override;
  std::shared_ptr<platform::Semaphore> semaphore() override { return inner_->semaphore(); }

  // Runs one firing of every held timer that is not cancelled; how many ran.
  int fire();
  bool heldTimerCancelled() const;
  void cancelHeld();

 private:
  struct HeldTimer;
  std::shared_ptr<platform::sim::ManualDispatch> inner_;
  std::vector<std::shared_ptr<HeldTimer>> held_;
};

// A recorder on the simulation, with a clock that moves only by hand.
class EngineTest : public ::testing::Test {
 protected:
  static constexpr double kStart = 1000.0;

  void SetUp() override;
  void TearDown() override;

  void makeRecorder(std::int64_t w = 16, std::int64_t h = 8, std::int64_t fps = 30);
  // start, then the start completion: the session begins at the current clock reading.
  void startRecording();
  void startOnly();
  platform::sim::SimAssetWriter& writer() { return *media->writers.back(); }
  platform::sim::SimStream& stream() { return *service.streams.back(); }
  // A sample delivered on q and taken in.
  void deliver(platform::PixelBufferRef frame, platform::FrameStatus status = platform::FrameStatus::complete);
  // Sets the clock to effective time `e` of an unpaused recording and runs one tick.
  void tickAt(double e);
  double t0() { return *RecorderPeer::snapshot(*rec).t0; }
  // Presentation time values of the appended frames, in order.
  std::vector<std::int64_t> appendedIndices();
  // For death tests: the child runs the statement with its standard output in
  // a file that the parent reads afterwards.
  void sendStdoutToChildFile() { childOutput.capture(); }
  std::vector<Json> childLines() { return parseLines(childOutput.text()); }

  dovrin::test::DeathTestOutput childOutput;
  std::shared_ptr<platform::sim::ManualDispatch> dispatch = platform::sim::ManualDispatch::make(kStart);
  std::shared_ptr<SpyDispatch> spy = std::make_shared<SpyDispatch>(dispatch);
  std::shared_ptr<platform::sim::SimMedia> media = std::make_shared<platform::sim::SimMedia>(dispatch);
  platform::sim::SimCaptureService service{dispatch};
  std::filesystem::path out;
  std::shared_ptr<Recorder> rec;
};

}  // namespace dovrin::rec::test
