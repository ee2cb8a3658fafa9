// SPDX-License-Identifier: GPL-2.0-or-later
#include "stream_probe.h"

#include <chrono>

namespace dovrin::test {

using namespace dovrin::platform;

// Lets capture tests start a stream and wait for what it delivers. startStream attaches a
// SampleSink and a StopWatcher, whose callbacks record under a mutex and wake the test blocked in
// waitFor or waitForError. Start, stop and listing completions are turned into blocking calls with
// time limits. A sample without an integer status is recorded as -1.
std::int64_t statusOf(const Sample& s) {
  if (!s.attachments || s.attachments->empty()) return -1;
  const auto& info = s.attachments->front();
  const auto it = info.find(kFrameInfoStatus);
  if (it == info.end() || !std::holds_alternative<std::int64_t>(it->second)) return -1;
  return std::get<std::int64_t>(it->second);
}

// Pixels are four bytes, blue first: 33 22 11 gives 0x112233, and the fourth byte is ignored.
// Coordinates are not checked against the size.
std::uint32_t rgbAt(const PixelBuffer& b, std::int64_t x, std::int64_t y) {
  const std::uint8_t* p = b.baseAddress() + y * b.bytesPerRow() + x * 4;
  return (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

void SampleSink::streamDidOutputSample(Stream&, const Sample& sample, std::int64_t) {
  {
    std::lock_guard l(mutex_);
    // The three lists grow together, so one index means the same sample in each.
    seen_.statuses.push_back(statusOf(sample));
    seen_.hadImage.push_back(sample.imageBuffer != nullptr);
    seen_.at.push_back(std::chrono::steady_clock::now());
    if (statusOf(sample) == static_cast<std::int64_t>(FrameStatus::complete) && sample.imageBuffer) {
      ++seen_.complete;
      seen_.latest = sample.imageBuffer;
    }
  }
  changed_.notify_all();
}

std::optional<SampleSink::Seen> SampleSink::waitFor(const std::function<bool(const Seen&)>& condition, double seconds) {
  std::unique_lock l(mutex_);
  // The condition sees the whole record so far, so earlier samples can satisfy it at once. It runs
  // with the mutex held and must not call back into the sink.
  if (!changed_.wait_for(l, std::chrono::duration<double>(seconds), [&] { return condition(seen_); }))
    return std::nullopt;
  return seen_;
}

void StopWatcher::streamDidStopWithError(Stream&, const Error& error) {
  {
    std::lock_guard l(mutex_);
    // Keeps the first error; later calls are only counted.
    if (!error_) error_ = error;
    ++calls_;
  }
  changed_.notify_all();
}

std::optional<Error> StopWatcher::waitForError(double seconds) {
  std::unique_lock l(mutex_);
  changed_.wait_for(l, std::chrono::duration<double>(seconds), [&] { return error_.has_value(); });
  return error_;
}

RunningStream::~RunningStream() {
  // A test may already have let go of the stream.
  if (!stream) return;
  // Shared with the callback, which may run after the wait below has given up.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  stream->stopCapture([done](std::optional<Error>) { done->set_value(); });
  future.wait_for(std::chrono::seconds(5));
}

std::unique_ptr<RunningStream> startStream(CaptureService& service, const ContentFilter& filter,
                                           const StreamConfiguration& config) {
  auto r = std::make_unique<RunningStream>();
  r->sink = std::make_shared<SampleSink>();
  r->watcher = std::make_shared<StopWatcher>();
  r->queue = systemDispatch()->serialQueue("test.frames");
  r->stream = service.makeStream(filter, config, r->watcher);
  if (auto err = r->stream->addStreamOutput(r->sink, kStreamOutputTypeScreen, r->queue)) {
    r->startError = err;
    return r;
  }
  auto started = std::make_shared<std::promise<std::optional<Error>>>();
  auto future = started->get_future();
  r->stream->startCapture([started](std::optional<Error> e) { started->set_value(std::move(e)); });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    r->startError = Error{"the start completion did not run"};
  else
    r->startError = future.get();
  return r;
}

std::optional<ShareableContent> listContent(CaptureService& service, bool onScreenOnly) {
  auto answer = std::make_shared<std::promise<std::optional<ShareableContent>>>();
  auto future = answer->get_future();
  service.getShareableContent(false, onScreenOnly, [answer](std::optional<ShareableContent> c, std::optional<Error>) {
    answer->set_value(std::move(c));
  });
  // A timeout and a failed listing both come back as nullopt.
  if (future.wait_for(std::chrono::seconds(8)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace dovrin::test
