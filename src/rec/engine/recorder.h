// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/pixel_buffer.h"
#include "platform/screen.h"
#include "platform/writer.h"

namespace dovrin::rec {

namespace test {
class RecorderPeer;
}

// The one object of a screen recording: the MP4 writer, the latest-frame slot
// that capture fills and pacing reads, the pacing clock and the pause
// accounting. Made once, started once, never destroyed before the process
// exits: callbacks, queued tasks and the pacing timer hold it strongly.
class Recorder : public platform::StreamOutput,
                 public platform::StreamDelegate,
                 public std::enable_shared_from_this<Recorder> {
  struct Passkey {};

 public:
  // Removes the file or symbolic link at `out`, then configures (but does not
  // start) an H.264 MP4 writer of w × h at fps. Fails when anything else stands
  // at `out` (a folder, a device, a FIFO, a socket: left as it is) or when the
  // writer cannot be made. Preconditions: fps in 1..60, w and h positive.
  static platform::Result<std::shared_ptr<Recorder>> make(std::shared_ptr<platform::Dispatch> dispatch,
                                                          std::shared_ptr<platform::Media> media,
                                                          const std::filesystem::path& out, std::int64_t w,
                                                          std::int64_t h, std::int64_t fps);

  // Opens the capture stream and asks it to start; the rest happens in the
  // start completion. Called once, on the main thread.
  void start(platform::CaptureService& service, const platform::ContentFilter& filter,
             const platform::StreamConfiguration& cfg);
  // Queues the stop sequence on `wq` and returns; any thread, any number of
  // times, only the first one has an effect. A file with no frame yet waits
  // up to kFirstFrameWait for the first picture, which becomes frame 0; when
  // none comes the recording fails and leaves no file.
  void stop();
  static constexpr double kFirstFrameWait = 2.0;  // seconds

  // Pause accounting; any thread.
  void pause();
  void resume();
  // Intake: keeps the newest complete screen image. Called on `q`.
  void streamDidOutputSample(platform::Stream& stream, const platform::Sample& sample,
                             std::int64_t outputType) override;
  // The stream stopped on its own: report it, then stop normally.
  void streamDidStopWithError(platform::Stream& stream, const platform::Error& error) override;

  const std::filesystem::path out;
  const std::int64_t fps;
  const std::int64_t w;
  const std::int64_t h;
  const std::shared_ptr<platform::AssetWriter> writer;
  const std::shared_ptr<platform::WriterInput> input;
  const std::shared_ptr<platform::PixelBufferAdaptor> adaptor;
  const std::shared_ptr<platform::SerialQueue> q;   // "dovrin-rec.frames": sample delivery
  const std::shared_ptr<platform::SerialQueue> wq;  // "dovrin-rec.write": timer firings and the stop sequence

  struct Parts {
    std::shared_ptr<platform::Dispatch> dispatch;
    std::shared_ptr<platform::Media> media;
    std::filesystem::path out;
    std::int64_t fps, w, h;
    std::shared_ptr<platform::AssetWriter> writer;
    std::shared_ptr<platform::WriterInput> input;
    std::shared_ptr<platform::PixelBufferAdaptor> adaptor;
    std::shared_ptr<platform::SerialQueue> q, wq;
  };
  Recorder(Passkey, Parts parts);

 private:
  // Tests drive pacing and read the fields through it.
  friend class test::RecorderPeer;

  // Seconds on the monotonic clock of the dispatch; takes no lock of ours.
  double now();
  // The pacing step: appends every frame now due. On `wq` only.
  void tick();
  // The frame at w × h: itself when it already has that size or when no output
  // buffer can be had, otherwise a pool buffer it is drawn into. On `wq` only.
  platform::PixelBufferRef scaled(const platform::PixelBufferRef& frame);

  void captureStarted(const std::optional<platform::Error>& error);
  void startPacingTimer();
  void runStopSequence();
  void awaitFirstFrame();
  void finishFile(double seconds);
  void fileFinished(double seconds);
  // A recording that ends before its file holds a frame leaves no file.
  [[noreturn]] void failWithoutFile(const std::string& code, const std::string& msg);
  void appendDue(const platform::PixelBufferRef& frame, std::int64_t target);
  // A writer that has failed is reported at once and the recording stopped;
  // true when it has failed. On `wq` only.
  bool writerFailed();
  void emitStats(double effective);

  const std::shared_ptr<platform::Dispatch> dispatch_;
  const std::shared_ptr<platform::Media> media_;

  // Set once by start before capture begins and before any stop can be
  // requested; read by the stop sequence.
  std::shared_ptr<platform::Stream> stream;

  platform::PixelBufferRef last DOVRIN_GUARDED_BY(lock);  // the latest-frame slot
  std::int64_t fresh DOVRIN_GUARDED_BY(lock) = 0;         // complete frames received
  std::int64_t written = 0;                               // wq only: frames appended, the index of the next one
  bool paused DOVRIN_GUARDED_BY(lock) = false;
  double pausedTotal DOVRIN_GUARDED_BY(lock) = 0;    // length of all completed pauses
  double pausedAt DOVRIN_GUARDED_BY(lock) = 0;       // clock reading when the current pause began
  std::optional<double> t0 DOVRIN_GUARDED_BY(lock);  // clock reading when the writing session began; empty before
  std::shared_ptr<platform::TimerSource> timer DOVRIN_GUARDED_BY(lock);  // the pacing timer, once capture has started
  bool finished = false;  // wq only: the stop sequence has begun; nothing is appended afterwards
  bool streamEnded DOVRIN_GUARDED_BY(lock) = false;  // the stream stopped by itself, no picture comes any more
  // Set on wq when a failed writer has been reported; read by the finish
  // completion, which then adds no second line for the same failure.
  std::atomic<bool> writerFailureReported{false};

  // wq only, while a stop waits for the first picture.
  std::shared_ptr<platform::TimerSource> firstFrameWait;
  double firstFrameDeadline = 0;  // clock reading at which the wait gives up
  double stopSeconds = 0;         // effective time when the stop began

  // Guards last, fresh, paused, pausedTotal, pausedAt, t0, timer and streamEnded. Held only
  // for short reads and writes: never across a call to the writer, the stream
  // or the event output, never with another lock of ours.
  platform::Mutex lock;

  std::shared_ptr<platform::PixelBufferPool> pool;  // wq only: the adaptor's pool, fetched on first need
};

// Average bit rate of the H.264 track: 0.12 bit per pixel and frame,
// truncated, never below 1500000.
std::int64_t averageBitRate(std::int64_t w, std::int64_t h, std::int64_t fps);

// The pacing timer's period: half the frame interval in whole milliseconds,
// never below 4 ms.
std::chrono::milliseconds timerInterval(std::int64_t fps);

// A writer error as the host has always seen it: "Optional(<description>)",
// or "nil" when the writer holds none.
std::string optionalRendering(const std::optional<platform::Error>& error);

}  // namespace dovrin::rec
