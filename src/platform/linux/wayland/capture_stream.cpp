// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/wayland/capture_stream.h"

#include <cmath>

namespace dovrin::platform::wayland {
namespace {

using portal::CursorMode;
using portal::kPortalStartLimit;

// A portal stream takes a moment to negotiate; "started" should mean pictures come.
constexpr std::chrono::seconds kFirstFrameLimit{10};
// Pictures that wait for their frame moments: enough for two or three that
// come within one interval, few enough that none waits much past three
// intervals; when more come, the oldest waiting goes.
constexpr std::size_t kMostWaiting = 2;

Sample completeSample(PixelBufferRef image) {
  Sample s;
  s.attachments = std::vector<FrameInfo>{{{kFrameInfoStatus, static_cast<std::int64_t>(FrameStatus::complete)}}};
  s.imageBuffer = std::move(image);
  return s;
}

CursorMode cursorMode(bool shown, std::uint32_t available) {
  if (!shown) return CursorMode::hidden;
  if (available & static_cast<std::uint32_t>(CursorMode::embedded)) return CursorMode::embedded;
  return CursorMode::metadata;
}

}  // namespace

std::optional<SharedStream> streamFor(const std::vector<SharedStream>& streams, const Output& output) {
  for (const auto& s : streams)
    if (s.x == output.x && s.y == output.y && s.width == output.width && s.height == output.height) return s;
  // KDE's portal gives only a size (in pixels on Plasma 5.27), others nothing:
  // such a stream is this output when it is the only one that can be.
  const auto fits = [&output](const SharedStream& s) {
    if (s.x || s.y) return false;  // placed elsewhere
    if (!s.width || !s.height) return true;
    return (*s.width == output.width && *s.height == output.height) ||
           (*s.width == output.pixelWidth && *s.height == output.pixelHeight);
  };
  const SharedStream* found = nullptr;
  for (const auto& s : streams) {
    if (!fits(s)) continue;
    if (found) return std::nullopt;  // two could be it: which one is not known
    found = &s;
  }
  return found ? std::optional(*found) : std::nullopt;
}

CaptureStream::CaptureStream(std::shared_ptr<Dispatch> dispatch, ContentFilter filter,
                             StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate,
                             std::optional<Output> output)
    : dispatch_(std::move(dispatch)),
      filter_(std::move(filter)),
      config_(std::move(configuration)),
      delegate_(std::move(delegate)),
      output_(std::move(output)),
      queue_(dispatch_->serialQueue("dovrin.wayland.stream")) {}

CaptureStream::~CaptureStream() {
  if (pacing_) pacing_->cancel();
  capture_.reset();
  portal_.reset();
}

std::optional<Error> CaptureStream::addStreamOutput(std::weak_ptr<StreamOutput> output, std::int64_t outputType,
                                                    std::shared_ptr<SerialQueue> queue) {
  return outputs_.set(std::move(output), outputType, std::move(queue));
}

void CaptureStream::startCapture(CompletionWithError completion) {
  queue_->async([self = shared_from_this(), completion = std::move(completion)] {
    if (self->state_ != State::created) {
      if (completion) completion(Error{"the stream has already been started"});
      return;
    }
    if (auto err = self->begin()) {
      self->end();
      if (completion) completion(std::move(err));
      return;
    }
    self->state_ = State::running;
    self->awaitFirstFrame(kFirstFrameLimit);
    if (completion) completion(std::nullopt);
    self->startPacing();
  });
}

void CaptureStream::awaitFirstFrame(std::chrono::milliseconds limit) {
  MutexLocker l(flowMutex_);
  flowChanged_.wait_for(l, limit, [this]() DOVRIN_REQUIRES(flowMutex_) { return flowing_; });
}

void CaptureStream::markFlowing() {
  {
    MutexLocker l(flowMutex_);
    if (flowing_) return;
    flowing_ = true;
  }
  flowChanged_.notify_all();
}

void CaptureStream::stopCapture(CompletionWithError completion) {
  queue_->async([self = shared_from_this(), completion = std::move(completion)] {
    const bool wasRunning = self->state_ == State::running;
    self->end();
    if (completion) completion(wasRunning ? std::nullopt : std::optional<Error>(Error{"the stream is not capturing"}));
  });
}

std::optional<Error> CaptureStream::begin() {
  if (config_.pixelFormat != kPixelFormatBGRA) return Error{"only BGRA frames can be captured"};
  if (std::holds_alternative<WindowFilter>(filter_))
    return Error{"single windows cannot be captured through the ScreenCast portal"};
  if (!output_) return Error{"the display to capture is not among the compositor's outputs"};
  const auto store = TokenStore::forUser();
  if (!store) return Error{"neither XDG_STATE_HOME nor HOME is set, so consent cannot be kept"};
  // Before the dialog: a consent given and then lost would be asked for again.
  if (auto err = store->prepare()) return err;

  auto connected = ScreenCastPortal::connect(kPortalStartLimit);
  if (!connected) return connected.error();
  portal_ = std::move(connected.value());
  auto shared = shareOutput(*store);
  if (!shared) return shared.error();
  pointsWide_ = output_->width;
  const std::int64_t width = config_.width > 0 ? config_.width : output_->pixelWidth;
  const std::int64_t height = config_.height > 0 ? config_.height : output_->pixelHeight;
  for (std::int64_t i = 0; i < std::max<std::int64_t>(config_.queueDepth, 1); ++i)
    pool_.push_back(PixelBuffer::allocate(width, height));

  auto remote = portal_->openPipeWireRemote();
  if (!remote) return remote.error();
  std::weak_ptr<CaptureStream> weak = weak_from_this();
  ScreenStream::Callbacks callbacks;
  ScreenCastPortal* portal = portal_.get();
  callbacks.frame = [this](const SourceImage& image) { frameArrived(image); };
  callbacks.ended = [weak](const std::string& reason) {
    if (auto self = weak.lock()) {
      self->markFlowing();
      self->queue_->async([self, reason] { self->ended(reason); });
    }
  };
  callbacks.watched = [portal] { portal->process(); };
  portal_->onClosed([weak] {
    if (auto self = weak.lock()) {
      self->markFlowing();
      self->queue_->async([self] { self->ended("the desktop ended the screen sharing session"); });
    }
  });
  auto capture = ScreenStream::open(std::move(remote.value()), shared.value().node, std::move(callbacks), portal_->fd(),
                                    maxRate());
  if (!capture) return capture.error();
  capture_ = std::move(capture.value());
  return std::nullopt;
}

Result<SharedStream> CaptureStream::shareOutput(const TokenStore& store) {
  ScreenCastPortal::StartOptions options;
  options.cursor = cursorMode(config_.showsCursor, portal_->cursorModes());
  options.restoreToken = store.load();
  auto shared = startSharing(store, options);
  if (shared || options.restoreToken.empty() || shared.error().code != ErrorCode::otherScreenShared) return shared;
  // The kept consent is for other monitors: the desktop asks the user again.
  options.restoreToken.clear();
  return startSharing(store, options);
}

Result<SharedStream> CaptureStream::startSharing(const TokenStore& store,
                                                 const ScreenCastPortal::StartOptions& options) {
  auto started = portal_->start(options);
  if (!started) return started.error();
  // Tokens are single-use: the new one replaces the old at once.
  if (!started.value().restoreToken.empty())
    if (auto err = store.save(started.value().restoreToken)) return *err;
  if (auto shared = streamFor(started.value().streams, *output_)) return *shared;
  return Error{ErrorCode::otherScreenShared, "the screen shared through the portal is not display " +
                                                 std::to_string(output_->id) + " (" + output_->name + ")"};
}

// A quarter above the recording's rate: the compositor passes a picture over
// when it comes sooner than its limit allows after the one before, so with a
// limit of exactly the rate every picture that came a little early would be
// lost, and 30 fps content on a 60 Hz screen would arrive at 20 a second.
std::optional<spa_fraction> CaptureStream::maxRate() const {
  const MediaTime interval = config_.minimumFrameInterval;
  if (interval.value <= 0 || interval.timescale <= 0) return std::nullopt;
  const std::uint64_t num = std::uint64_t(interval.timescale) * 5, denom = std::uint64_t(interval.value) * 4;
  if (num > UINT32_MAX || denom > UINT32_MAX) return std::nullopt;
  return spa_fraction{static_cast<std::uint32_t>(num), static_cast<std::uint32_t>(denom)};
}

void CaptureStream::end() {
  state_ = State::ended;
  if (pacing_) pacing_->cancel();
  pacing_.reset();
  capture_.reset();  // stops the PipeWire thread before the portal it polls goes
  portal_.reset();
  MutexLocker l(waitingMutex_);
  paced_ = false;
  waiting_.clear();
}

void CaptureStream::ended(const std::string& reason) {
  if (state_ != State::running) return;
  end();
  if (auto delegate = delegate_.lock()) delegate->streamDidStopWithError(*this, Error{reason});
}

PixelBufferRef CaptureStream::freeBuffer() {
  // A buffer only the pool holds is free; the count only falls while we look.
  for (const auto& b : pool_)
    if (b.use_count() == 1) return b;
  return nullptr;
}

void CaptureStream::frameArrived(const SourceImage& image) {
  // The damage of pictures passed over adds up until one is delivered.
  if (damage_ && image.damage)
    damage_->insert(damage_->end(), image.damage->begin(), image.damage->end());
  else
    damage_.reset();
  PixelBufferRef out = freeBuffer();
  if (!out) out = takeOldestWaiting();  // the newest picture matters more than the oldest waiting
  if (!out) return;                     // every buffer is still held downstream; the next picture comes soon
  const double scale = pointsWide_ > 0 ? double(image.crop.width) / pointsWide_ : 1.0;
  const Placement placement = placeInFrame(image.crop, scale, config_.sourceRect, out->width(), out->height());
  copyFrame(image, placement, *out);
  ++picture_;
  std::optional<std::vector<PixelRect>> changed;
  if (placement == lastPlacement_ && picture_ > 1) {
    if (placement.source.empty())
      changed.emplace();  // all black, as the picture before
    else if (damage_)
      changed = damageInPicture(*damage_, placement);
  }
  history_.add(picture_, std::move(changed));
  out->setStamp(history_.stamp(producer_, out->width(), out->height()));
  lastPlacement_ = placement;
  damage_.emplace();
  passOn(std::move(out));
  markFlowing();
}

// The compositor sends pictures at its own moments, which drift against the
// recording's frames: two that come within one frame interval would meet in
// the consumer's one-picture slot, and the first would never be recorded.
// So from the start completion, in which the consumer starts its frame grid,
// pictures wait here and go on one per interval, each a quarter interval
// before a frame is due (as the X11 capture makes its pictures), so that the
// frame finds it ready and the next one cannot overtake it.
void CaptureStream::startPacing() {
  const auto interval = frameInterval(config_);
  if (!interval) return;  // no grid to keep: pictures go on as they come
  {
    MutexLocker l(waitingMutex_);
    paced_ = true;
  }
  gridStart_ = dispatch_->now();
  frameSeconds_ = std::chrono::duration<double>(*interval).count();
  std::weak_ptr<CaptureStream> weak = weak_from_this();
  pacing_ = dispatch_->repeatingTimer(queue_, *interval * 3 / 4, *interval, [weak] {
    if (auto self = weak.lock()) self->handOver();
  });
}

void CaptureStream::passOn(PixelBufferRef picture) {
  {
    MutexLocker l(waitingMutex_);
    if (paced_) {
      waiting_.push_back(std::move(picture));
      while (waiting_.size() > kMostWaiting) waiting_.pop_front();
      return;
    }
  }
  deliver(completeSample(std::move(picture)));
}

PixelBufferRef CaptureStream::takeOldestWaiting() {
  MutexLocker l(waitingMutex_);
  if (waiting_.empty()) return nullptr;
  PixelBufferRef oldest = std::move(waiting_.front());
  waiting_.pop_front();
  return oldest;
}

// A frame that finds nothing new repeats the picture before, as the consumer
// does anyway. A firing that came late, about when its frame was due, hands
// on a picture for the frame after, and the firing meant for that one leaves
// the next picture waiting: else the two could meet in the consumer's slot
// before any frame took the first. "About": the grid here starts a little
// after the consumer's, and the picture takes a moment to reach it.
void CaptureStream::handOver() {
  const double soon = frameSeconds_ / 8;
  const auto frame = static_cast<std::int64_t>(std::ceil((dispatch_->now() + soon - gridStart_) / frameSeconds_));
  if (frame <= servedFrame_) return;
  PixelBufferRef next = takeOldestWaiting();
  if (!next) return;
  servedFrame_ = frame;
  deliver(completeSample(std::move(next)));
}

void CaptureStream::deliver(Sample sample) {
  outputs_.deliver(weak_from_this(), std::move(sample));
}

}  // namespace dovrin::platform::wayland
