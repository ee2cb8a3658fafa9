// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/sim/camera.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace dovrin::platform::sim {
namespace {

// Runs the script of one session; frames go out on a thread of its own, one
// at a time, as a capture queue would deliver them.
class SimSession final : public CaptureSession {
 public:
  // Copies the script when the session is made, so changing the camera system's fields afterwards
  // does not affect this session. Only the log is shared.
  SimSession(const SimCameraSystem& script, std::shared_ptr<SimCameraLog> log)
      : inputFails_(script.inputFails),
        refuseInput_(script.refuseInput),
        refuseOutput_(script.refuseOutput),
        dims_(script.dims),
        frames_(script.frames),
        end_(script.end),
        log_(std::move(log)) {}

  ~SimSession() override {
    // The worker uses this object's members, so it must end before they are destroyed; destroying
    // a joinable std::thread would also terminate the program. The last frame or end callback
    // therefore has to return before the session can go away.
    if (worker_.joinable()) worker_.join();
  }

  void beginConfiguration() override { log_->note("beginConfiguration"); }
  void setSessionPreset(SessionPreset) override { log_->note("setSessionPreset"); }
  std::optional<Error> makeDeviceInput(const CaptureDeviceRef& device) override {
    log_->note("makeDeviceInput " + (device ? device->uniqueID() : std::string("(none)")));
    if (inputFails_) return Error{"cannot open the simulated camera: Permission denied"};
    return std::nullopt;
  }
  std::optional<Error> canAddInput() override {
    log_->note("canAddInput");
    if (refuseInput_) return Error{"the simulated camera refuses the input: Device or resource busy"};
    return std::nullopt;
  }
  void addInput() override { log_->note("addInput"); }
  Dimensions activeFormatDimensions() override {
    log_->note("activeFormatDimensions");
    return dims_;
  }
  void setAlwaysDiscardsLateVideoFrames(bool discard) override {
    // Locks directly instead of calling note(), which takes the same mutex, so that the call and
    // its value appear in the log together.
    MutexLocker l(log_->mutex);
    log_->calls.push_back("setAlwaysDiscardsLateVideoFrames");
    log_->discardsLateFrames = discard;
  }
  void setVideoSettings(std::uint32_t pixelFormat, std::int64_t width, std::int64_t height) override {
    MutexLocker l(log_->mutex);
    log_->calls.push_back("setVideoSettings");
    log_->pixelFormat = pixelFormat;
    log_->width = width;
    log_->height = height;
  }
  void setSampleBufferDelegate(std::shared_ptr<SampleBufferDelegate> delegate, const std::string& queueLabel) override {
    // The worker reads the delegate and the label without a lock. Both must be set before
    // startRunning(), whose thread creation makes them visible to it.
    delegate_ = std::move(delegate);
    label_ = queueLabel;
    MutexLocker l(log_->mutex);
    log_->calls.push_back("setSampleBufferDelegate");
    log_->queueLabel = queueLabel;
  }
  std::optional<Error> canAddOutput() override {
    log_->note("canAddOutput");
    if (refuseOutput_) return Error{"the simulated camera refuses the output: Cannot allocate memory"};
    return std::nullopt;
  }
  void addOutput() override { log_->note("addOutput"); }
  void commitConfiguration() override { log_->note("commitConfiguration"); }
  void onDeviceDisconnected(std::function<void()> handler) override {
    log_->note("onDeviceDisconnected");
    // Read by the worker without a lock, so it must be set before startRunning(), as must the
    // runtime error handler.
    disconnected_ = std::move(handler);
  }
  void onRuntimeError(std::function<void(const Error&)> handler) override {
    log_->note("onRuntimeError");
    runtimeError_ = std::move(handler);
  }
  void startRunning() override {
    log_->note("startRunning");
    // Call this once per session: assigning over a std::thread that is still joinable terminates
    // the program.
    worker_ = std::thread([this] { deliver(); });
  }

 private:
  void deliver() {
    // Linux limits a thread name to 16 bytes with its terminator and refuses a longer one
    // outright, so the label is cut to 15.
    pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
    if (delegate_)
      for (const auto& f : frames_) delegate_->captureOutputDidOutputSample(f);
    if (end_ == SimCameraSystem::End::disconnect && disconnected_) disconnected_();
    if (end_ == SimCameraSystem::End::runtimeError && runtimeError_)
      runtimeError_(Error{"the simulated camera failed: Input/output error"});
    {
      // Set only after the callbacks have returned, so a waiter that sees true knows they are
      // over. It is set even when there was no delegate to receive frames.
      MutexLocker l(log_->mutex);
      log_->delivered = true;
    }
    log_->changed.notify_all();
  }

  const bool inputFails_;
  const bool refuseInput_;
  const bool refuseOutput_;
  const Dimensions dims_;
  const std::vector<CameraSample> frames_;
  const SimCameraSystem::End end_;
  std::shared_ptr<SimCameraLog> log_;
  std::shared_ptr<SampleBufferDelegate> delegate_;
  std::string label_;
  std::function<void()> disconnected_;
  std::function<void(const Error&)> runtimeError_;
  std::thread worker_;
};

}  // namespace

CaptureDeviceRef simDevice(std::string id, std::string name) {
  return std::make_shared<SimCaptureDevice>(std::move(id), std::move(name));
}

PixelBufferRef simImage(std::int64_t w, std::int64_t h, std::int64_t bytesPerRow,
                        const std::function<std::array<std::uint8_t, 4>(std::int64_t, std::int64_t)>& pixel) {
  // Needs bytesPerRow of at least w * 4. With w = 3, h = 2 and bytesPerRow = 16 the storage is 32
  // bytes, pixel (2, 1) lands at offset 24, and the last 4 bytes of each row keep the filler.
  auto storage = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(bytesPerRow * h), 0xEE);
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x) {
      const auto p = pixel(x, y);
      std::memcpy(storage->data() + y * bytesPerRow + x * 4, p.data(), 4);
    }
  // Taken before the call because the order in which arguments are evaluated is unspecified:
  // storage could already have been moved from, leaving it null.
  auto* data = storage->data();
  return std::make_shared<PixelBuffer>(w, h, bytesPerRow, data, std::move(storage));
}

void SimCameraLog::note(std::string call) {
  MutexLocker l(mutex);
  calls.push_back(std::move(call));
}

std::vector<std::string> SimCameraLog::snapshot() const {
  MutexLocker l(mutex);
  return calls;
}

int SimCameraLog::accessRequestCount() const {
  MutexLocker l(mutex);
  return accessRequests;
}

bool SimCameraLog::waitDelivered(double seconds) {
  MutexLocker l(mutex);
  // The predicate is checked before sleeping, so a delivery that finished earlier returns at once,
  // and again on each wakeup, so a spurious one does not end the wait. On timeout the result is
  // its last value.
  return changed.wait_for(l, std::chrono::duration<double>(seconds),
                          [&]() DOVRIN_REQUIRES(mutex) { return delivered; });
}

SimCameraSystem::SimCameraSystem() : log(std::make_shared<SimCameraLog>()) {}

SimCameraSystem::~SimCameraSystem() {
  // Waits for each completion to return, so a completion that blocks holds up this destructor.
  for (auto& t : answerThreads_) t.join();
}

// The count rises before the answer thread starts, so a completion already sees its own request
// counted. The answer is copied now; changing accessAnswer later affects only later requests. The
// thread list has no lock, so calls must not overlap.
void SimCameraSystem::requestAccess(std::function<void(bool granted)> completion) {
  {
    MutexLocker l(log->mutex);
    ++log->accessRequests;
  }
  // The answer comes on a thread of its own, as a consent prompt's would.
  answerThreads_.emplace_back([completion = std::move(completion), granted = accessAnswer] { completion(granted); });
}

CaptureDeviceRef SimCameraSystem::defaultDevice() {
  // An index past the end counts as no device, which covers the initial index 0 with an empty
  // device list.
  if (!defaultIndex || *defaultIndex >= deviceList.size()) return nullptr;
  return deviceList[*defaultIndex];
}

std::unique_ptr<CaptureSession> SimCameraSystem::makeSession() {
  return std::make_unique<SimSession>(*this, log);
}

}  // namespace dovrin::platform::sim
