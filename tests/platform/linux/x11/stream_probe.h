// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/screen.h"

namespace dovrin::test {

// The frame status a sample carries, or -1 without one.
std::int64_t statusOf(const platform::Sample& s);

// The pixel at (x, y) as 0xRRGGBB.
std::uint32_t rgbAt(const platform::PixelBuffer& b, std::int64_t x, std::int64_t y);

// Collects what a stream delivers. It keeps only the newest image, so that
// the stream's pool is never drained by the test.
class SampleSink final : public platform::StreamOutput {
 public:
  void streamDidOutputSample(platform::Stream& stream, const platform::Sample& sample, std::int64_t type) override;

  struct Seen {
    std::vector<std::int64_t> statuses;  // every sample, in order
    std::vector<bool> hadImage;
    std::vector<std::chrono::steady_clock::time_point> at;  // when each sample came
    std::size_t complete = 0;
    platform::PixelBufferRef latest;  // newest complete image
  };
  // Waits up to `seconds` until `condition` holds; the state then.
  std::optional<Seen> waitFor(const std::function<bool(const Seen&)>& condition, double seconds = 5.0);

 private:
  std::mutex mutex_;  // guards seen_
  std::condition_variable changed_;
  Seen seen_;
};

class StopWatcher final : public platform::StreamDelegate {
 public:
  void streamDidStopWithError(platform::Stream& stream, const platform::Error& error) override;
  std::optional<platform::Error> waitForError(double seconds = 5.0);

 private:
  std::mutex mutex_;  // guards error_
  std::condition_variable changed_;
  std::optional<platform::Error> error_;
  int calls_ = 0;
};

// A started stream with its sink and delegate.
struct RunningStream {
  std::shared_ptr<platform::Stream> stream;
  std::shared_ptr<SampleSink> sink;
  std::shared_ptr<StopWatcher> watcher;
  std::shared_ptr<platform::SerialQueue> queue;
  std::optional<platform::Error> startError;
  ~RunningStream();
};

std::unique_ptr<RunningStream> startStream(platform::CaptureService& service, const platform::ContentFilter& filter,
                                           const platform::StreamConfiguration& config);

// The content as the service lists it (all windows, on screen or not).
std::optional<platform::ShareableContent> listContent(platform::CaptureService& service, bool onScreenOnly = false);

}  // namespace dovrin::test
