// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/mp4_writer.h"

#include <algorithm>
#include <chrono>
#include <deque>

#include "platform/dispatch.h"
#include "platform/mutex.h"
#include "writer/bgra_pool.h"
#include "writer/h264/track.h"
#include "writer/i420_converter.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace dovrin::writer {
namespace {

using Clock = std::chrono::steady_clock;
using Repeat = H264Track::Repeat;

// Frames waiting for the encoder when they do not come in real time: about
// 0.13 s at 60 fps. Enough to ride out a slow frame, short enough that a
// writer that cannot keep up says so soon. Each holds an I420 picture of its
// own (3 MB at 1080p). In real time the queue holds at most one new picture:
// frames due while it waits are stand-ins that share the picture before.
constexpr std::size_t kQueueCapacity = 8;
// Unchanged pictures wake the encoding thread this many at a time: a still
// screen then costs a thread switch every few frames rather than every frame,
// and they still reach the file within a fraction of a second.
constexpr std::size_t kRepeatsPerWake = 4;
// How far ahead the writer tells a picture's producer when it will next take one.
constexpr Clock::duration kLongestLookAhead = std::chrono::seconds(1);

class Input;

struct Queued {
  FramePtr frame;
  Repeat repeat = Repeat::no;
  std::shared_ptr<const MacroblockMap> changed;  // since the frame queued before; null: all of it
};

}  // namespace

// What the writer, its input, its adaptor and its thread share.
struct WriterCore {
  WriterCore(std::unique_ptr<platform::OutputFile> f, EncoderTuning t) : file(std::move(f)), tuning(std::move(t)) {}

  const std::unique_ptr<platform::OutputFile> file;
  const EncoderTuning tuning;

  platform::Mutex lock;              // guards every field below up to `appendLock`
  platform::ConditionVariable wake;  // the thread waits on it for frames, finish or abort
  platform::WriterStatus status DOVRIN_GUARDED_BY(lock) = platform::WriterStatus::unknown;
  std::optional<platform::Error> error DOVRIN_GUARDED_BY(lock);
  std::weak_ptr<Input> input DOVRIN_GUARDED_BY(lock);  // the one track's input, once added (the input holds the core)
  platform::VideoSettings settings DOVRIN_GUARDED_BY(lock);  // of that input
  platform::SourcePixelBufferAttributes attributes DOVRIN_GUARDED_BY(lock);
  bool sessionStarted DOVRIN_GUARDED_BY(lock) = false;
  std::int64_t sessionStart DOVRIN_GUARDED_BY(lock) = 0;  // in frames
  std::int64_t lastPts DOVRIN_GUARDED_BY(lock) = -1;      // of the last queued frame, in frames from the session start
  bool inputFinished DOVRIN_GUARDED_BY(lock) = false;
  bool finishRequested DOVRIN_GUARDED_BY(lock) = false;
  bool abort DOVRIN_GUARDED_BY(lock) = false;
  // In real time a frame due while the encoder is still behind is written as
  // the picture before it, so the file keeps time whatever the encoder's speed.
  bool realTime DOVRIN_GUARDED_BY(lock) = false;
  std::deque<Queued> queue DOVRIN_GUARDED_BY(lock);
  std::size_t waiting DOVRIN_GUARDED_BY(lock) = 0;  // queued frames for the encoder to code (not stand-ins)
  // The last of those: repeats queued since the encoder was last woken, left for it to find later.
  std::size_t sleepingRepeats DOVRIN_GUARDED_BY(lock) = 0;
  // Stand-ins queued since the encoder last took a picture.
  std::int64_t standInsSinceTaken DOVRIN_GUARDED_BY(lock) = 0;
  bool encoding DOVRIN_GUARDED_BY(lock) = false;            // the encoding thread is coding a picture
  Clock::time_point encodingSince DOVRIN_GUARDED_BY(lock);  // of that picture
  Clock::duration encodeTime DOVRIN_GUARDED_BY(lock) = Clock::duration::zero();  // per picture, smoothed
  std::function<void()> completion DOVRIN_GUARDED_BY(lock);
  std::shared_ptr<BgraPool> pool DOVRIN_GUARDED_BY(lock);

  platform::Mutex appendLock DOVRIN_ACQUIRED_BEFORE(lock);  // serialises appends and guards `converter`
  std::unique_ptr<I420Converter> converter;

  std::unique_ptr<H264Track> track;  // the encoding thread's alone once it runs

  bool acceptsFramesLocked() const DOVRIN_REQUIRES(lock) {
    return status == platform::WriterStatus::writing && sessionStarted && !inputFinished &&
           (realTime || queue.size() < kQueueCapacity);
  }
  // A picture the encoder was woken for still waits: the next due frame cannot
  // be a new one. Repeats it was not woken for wait by design, not because it
  // is slow; counting them passed over every new picture that came after one.
  bool behindLocked() const DOVRIN_REQUIRES(lock) { return realTime && waiting > sleepingRepeats; }
  // When the encoder will take the next new picture, at the rate it has been
  // coding them. Told early rather than late, by half: a producer that waits
  // too long hands over a stale picture, one that starts early only makes a
  // few more than needed. The faster preset alone halves the time.
  Clock::time_point nextTakeLocked(Clock::time_point now) const DOVRIN_REQUIRES(lock) {
    if (waiting == 0) return now;
    const Clock::duration half = encodeTime / 2;
    const Clock::time_point free = encoding ? std::max(now, encodingSince + half) : now;
    return std::min(free + half * static_cast<Clock::rep>(waiting - 1), now + kLongestLookAhead);
  }
  void push(Queued frame) DOVRIN_REQUIRES(lock) {
    if (frame.repeat == Repeat::behind)
      ++standInsSinceTaken;
    else
      ++waiting;
    queue.push_back(std::move(frame));
  }
  void failLocked(platform::Error e) DOVRIN_REQUIRES(lock) {
    if (status == platform::WriterStatus::failed || status == platform::WriterStatus::completed) return;
    status = platform::WriterStatus::failed;
    error = std::move(e);
  }
};

namespace {

class Input : public platform::WriterInput {
 public:
  Input(std::shared_ptr<WriterCore> core, const platform::VideoSettings& settings)
      : core_(std::move(core)), settings_(settings) {}

  const platform::VideoSettings& settings() const { return settings_; }

  void setExpectsMediaDataInRealTime(bool realTime) override {
    platform::MutexLocker guard(core_->lock);
    core_->realTime = realTime;
  }

  bool isReadyForMoreMediaData() override {
    platform::MutexLocker guard(core_->lock);
    return core_->input.lock().get() == this && core_->acceptsFramesLocked();
  }

  void markAsFinished() override {
    platform::MutexLocker guard(core_->lock);
    core_->inputFinished = true;
  }

 private:
  std::shared_ptr<WriterCore> core_;
  const platform::VideoSettings settings_;
};

class Adaptor : public platform::PixelBufferAdaptor {
 public:
  Adaptor(std::shared_ptr<WriterCore> core, std::shared_ptr<Input> input)
      : core_(std::move(core)), input_(std::move(input)) {}

  bool appendPixelBuffer(const platform::PixelBufferRef& buffer, platform::MediaTime presentationTime) override {
    const platform::VideoSettings& s = input_->settings();
    if (!buffer || !buffer->baseAddress() || buffer->width() != s.width || buffer->height() != s.height ||
        buffer->bytesPerRow() < s.width * 4 || presentationTime.timescale <= 0)
      return false;
    const std::int64_t frameNumber =
        av_rescale_q_rnd(presentationTime.value, AVRational{1, presentationTime.timescale},
                         AVRational{1, static_cast<int>(s.expectedSourceFrameRate)}, AV_ROUND_NEAR_INF);

    platform::MutexLocker appending(core_->appendLock);
    std::int64_t pts = 0;
    bool behind = false;
    {
      platform::MutexLocker guard(core_->lock);
      if (core_->input.lock() != input_ || !core_->acceptsFramesLocked()) return false;
      pts = frameNumber - core_->sessionStart;
      if (pts < 0 || pts <= core_->lastPts) return false;  // times must rise, from the session start on
      behind = core_->behindLocked();
    }
    Queued frame;
    if (behind) {
      // Keeping time comes first: the picture before stands in, and these pixels are passed over.
      frame = {core_->converter->again(pts), Repeat::behind, nullptr};
    } else {
      I420Converter::Converted converted = core_->converter->convert(buffer, pts);
      frame = {std::move(converted.frame), converted.repeat ? Repeat::same : Repeat::no, std::move(converted.changed)};
    }
    if (!frame.frame) return false;
    Clock::time_point nextTake;
    bool wakeEncoder = true;
    {
      platform::MutexLocker guard(core_->lock);
      if (!core_->acceptsFramesLocked()) {  // finished or failed meanwhile
        // The encoder never sees this frame, so the next one cannot be told apart from it alone.
        core_->converter->forget();
        return false;
      }
      wakeEncoder = frame.repeat != Repeat::same || core_->queue.size() + 1 >= kRepeatsPerWake;
      core_->push(std::move(frame));
      core_->sleepingRepeats = wakeEncoder ? 0 : core_->sleepingRepeats + 1;
      core_->lastPts = pts;
      nextTake = core_->nextTakeLocked(Clock::now());
    }
    if (platform::NextUse* note = buffer->nextUse()) note->set(nextTake);
    if (wakeEncoder) core_->wake.notify_one();
    return true;
  }

  std::shared_ptr<platform::PixelBufferPool> pixelBufferPool() override {
    platform::MutexLocker guard(core_->lock);
    return core_->pool;
  }

 private:
  std::shared_ptr<WriterCore> core_;
  std::shared_ptr<Input> input_;
};

struct Taken {
  Queued frame;
  bool afterStandIns = false;  // the encoder was behind before this picture
};

// Waits for the next frame to encode; none once a finish or abort leaves nothing to do.
std::optional<Taken> nextFrame(WriterCore& core) {
  platform::MutexLocker guard(core.lock);
  core.wake.wait(
      guard, [&]() DOVRIN_REQUIRES(core.lock) { return core.abort || !core.queue.empty() || core.finishRequested; });
  if (core.abort || core.queue.empty()) return std::nullopt;
  Taken taken{std::move(core.queue.front())};
  core.queue.pop_front();
  if (taken.frame.repeat != Repeat::behind) {
    --core.waiting;
    core.sleepingRepeats = std::min(core.sleepingRepeats, core.waiting);  // it found one by itself
    taken.afterStandIns = core.standInsSinceTaken > 0;
    core.standInsSinceTaken = 0;
    core.encoding = true;
    core.encodingSince = Clock::now();
  }
  return taken;
}

void pictureCoded(WriterCore& core, Clock::duration took) {
  platform::MutexLocker guard(core.lock);
  core.encoding = false;
  core.encodeTime = core.encodeTime == Clock::duration::zero() ? took : (core.encodeTime * 3 + took) / 4;
}

// The faster preset while pictures are being passed over, the chosen one again
// after a second of keeping up.
class PresetChoice {
 public:
  explicit PresetChoice(std::int64_t fps) : calmNeeded_(std::max<std::int64_t>(fps, 1)) {}

  std::optional<platform::Error> picture(H264Track& track, bool behind) {
    calm_ = behind ? 0 : calm_ + 1;
    if (behind) return track.setFast(true);
    if (calm_ >= calmNeeded_) return track.setFast(false);
    return std::nullopt;
  }

 private:
  const std::int64_t calmNeeded_;
  std::int64_t calm_ = 0;
};

bool hasFailed(WriterCore& core) {
  platform::MutexLocker guard(core.lock);
  return core.status == platform::WriterStatus::failed;
}

std::optional<platform::Error> encodeTaken(WriterCore& core, PresetChoice& preset, const Taken& taken) {
  if (taken.frame.repeat == Repeat::behind) return core.track->encode(*taken.frame.frame, Repeat::behind);
  if (auto err = preset.picture(*core.track, taken.afterStandIns)) return err;
  const Clock::time_point began = Clock::now();
  auto err = core.track->encode(*taken.frame.frame, taken.frame.repeat, taken.frame.changed.get());
  pictureCoded(core, Clock::now() - began);
  return err;
}

std::int64_t frameRate(WriterCore& core) {
  platform::MutexLocker guard(core.lock);
  return core.settings.expectedSourceFrameRate;
}

void encodeQueuedFrames(WriterCore& core) {
  PresetChoice preset(frameRate(core));
  while (auto taken = nextFrame(core)) {
    if (hasFailed(core)) continue;  // the file has failed: what is left is dropped
    if (auto err = encodeTaken(core, preset, *taken)) {
      platform::MutexLocker guard(core.lock);
      core.failLocked(std::move(*err));
    }
  }
}

void finishFile(WriterCore& core) {
  std::optional<platform::Error> err;
  if (!hasFailed(core)) err = core.track->finish();
  core.track.reset();
  if (auto closeErr = core.file->close(); closeErr && !err) err = std::move(closeErr);
  platform::MutexLocker guard(core.lock);
  if (err) core.failLocked(std::move(*err));
  if (core.status == platform::WriterStatus::writing) core.status = platform::WriterStatus::completed;
}

void runEncoder(const std::shared_ptr<WriterCore>& core) {
  platform::nameCurrentThread("dovrin-encoder");
  encodeQueuedFrames(*core);
  std::function<void()> completion;
  {
    platform::MutexLocker guard(core->lock);
    if (core->abort) return;
  }
  finishFile(*core);
  {
    platform::MutexLocker guard(core->lock);
    completion = std::move(core->completion);
  }
  if (completion) completion();
}

// Opens the track with the encoder's threads named after it, so that a
// profiler, or a test that starves the encoder, can tell them apart.
platform::Result<std::unique_ptr<H264Track>> openTrack(platform::OutputFile& file, const platform::VideoSettings& s,
                                                       const EncoderTuning& tuning) {
  const std::string name = platform::currentThreadName();
  platform::nameCurrentThread("dovrin-x264");
  auto track = H264Track::open(file, s, tuning);
  if (!name.empty()) platform::nameCurrentThread(name);
  return track;
}

}  // namespace

Mp4Writer::Mp4Writer(std::unique_ptr<platform::OutputFile> file, EncoderTuning tuning)
    : core_(std::make_shared<WriterCore>(std::move(file), std::move(tuning))) {}

Mp4Writer::~Mp4Writer() {
  if (!worker_.joinable()) return;
  if (worker_.get_id() == std::this_thread::get_id()) {
    // The completion dropped the last reference; the thread holds the core and ends by itself.
    worker_.detach();
    return;
  }
  {
    platform::MutexLocker guard(core_->lock);
    if (!core_->finishRequested) core_->abort = true;
  }
  core_->wake.notify_all();
  worker_.join();
}

std::shared_ptr<platform::WriterInput> Mp4Writer::videoInput(const platform::VideoSettings& settings) {
  return std::make_shared<Input>(core_, settings);
}

std::shared_ptr<platform::PixelBufferAdaptor> Mp4Writer::pixelBufferAdaptor(
    const std::shared_ptr<platform::WriterInput>& input, const platform::SourcePixelBufferAttributes& attributes) {
  auto ours = std::dynamic_pointer_cast<Input>(input);
  if (!ours) return nullptr;
  platform::MutexLocker guard(core_->lock);
  core_->attributes = attributes;
  return std::make_shared<Adaptor>(core_, std::move(ours));
}

void Mp4Writer::addInput(const std::shared_ptr<platform::WriterInput>& input) {
  auto ours = std::dynamic_pointer_cast<Input>(input);
  platform::MutexLocker guard(core_->lock);
  // One video track: the first input added is the one.
  if (ours && !core_->input.lock() && core_->status == platform::WriterStatus::unknown) {
    core_->settings = ours->settings();
    core_->input = ours;
  }
}

bool Mp4Writer::startWriting() {
  platform::MutexLocker guard(core_->lock);
  if (core_->status != platform::WriterStatus::unknown) return false;
  const std::string path = core_->file->path().string();
  if (!core_->input.lock()) {
    core_->failLocked(platform::Error{"cannot start writing " + path + ": no video input was added"});
    return false;
  }
  const platform::VideoSettings s = core_->settings;  // copies: read under the lock held here
  const platform::SourcePixelBufferAttributes a = core_->attributes;
  if (a.pixelFormat != platform::kPixelFormatBGRA || (a.width != 0 && a.width != s.width) ||
      (a.height != 0 && a.height != s.height)) {
    core_->failLocked(
        platform::Error{"cannot start writing " + path + ": the adaptor's buffers must be BGRA of the track's size"});
    return false;
  }
  auto track = openTrack(*core_->file, s, core_->tuning);
  if (!track) {
    core_->failLocked(track.error());
    return false;
  }
  core_->track = std::move(track.value());
  core_->converter = std::make_unique<I420Converter>(static_cast<int>(s.width), static_cast<int>(s.height));
  core_->pool = std::make_shared<BgraPool>(s.width, s.height);
  core_->status = platform::WriterStatus::writing;
  worker_ = std::thread(runEncoder, core_);
  return true;
}

void Mp4Writer::startSessionAtSourceTime(platform::MediaTime time) {
  platform::MutexLocker guard(core_->lock);
  if (core_->sessionStarted || !core_->input.lock() || time.timescale <= 0) return;
  const int fps = static_cast<int>(core_->settings.expectedSourceFrameRate);
  if (fps <= 0) return;
  core_->sessionStart =
      av_rescale_q_rnd(time.value, AVRational{1, time.timescale}, AVRational{1, fps}, AV_ROUND_NEAR_INF);
  core_->sessionStarted = true;
}

void Mp4Writer::finishWriting(std::function<void()> completion) {
  platform::MutexLocker guard(core_->lock);
  if (core_->finishRequested) return;  // one finish per writer; its completion is the one that runs
  core_->finishRequested = true;
  core_->inputFinished = true;
  core_->completion = std::move(completion);
  if (worker_.joinable()) {
    // The encoding thread drains, writes the trailer and completes. Woken under
    // the lock: its completion may destroy this writer as soon as the lock is free.
    core_->wake.notify_all();
    return;
  }
  // Writing never began: nothing to drain, but the completion still runs once on a thread of ours.
  core_->failLocked(platform::Error{"cannot finish " + core_->file->path().string() + ": writing never started"});
  // The thread waits for the lock held here, so `worker_` is set before the completion can destroy us.
  worker_ = std::thread([core = core_] {
    std::function<void()> done;
    {
      platform::MutexLocker g(core->lock);
      done = std::move(core->completion);
    }
    if (done) done();
  });
}

platform::WriterStatus Mp4Writer::status() {
  platform::MutexLocker guard(core_->lock);
  return core_->status;
}

std::optional<platform::Error> Mp4Writer::error() {
  platform::MutexLocker guard(core_->lock);
  return core_->error;
}

}  // namespace dovrin::writer
