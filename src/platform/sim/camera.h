// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/camera.h"
#include "platform/mutex.h"

namespace dovrin::platform::sim {

class SimCaptureDevice final : public CaptureDevice {
 public:
  SimCaptureDevice(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}
  const std::string& uniqueID() const override { return id_; }
  const std::string& localizedName() const override { return name_; }

 private:
  std::string id_;
  std::string name_;
};

CaptureDeviceRef simDevice(std::string id, std::string name);

// A BGRA image whose rows are `bytesPerRow` apart (padding filled with 0xEE),
// each pixel given by `pixel(x, y)` as blue, green, red, alpha.
PixelBufferRef simImage(std::int64_t w, std::int64_t h, std::int64_t bytesPerRow,
                        const std::function<std::array<std::uint8_t, 4>(std::int64_t, std::int64_t)>& pixel);

// What sessions and access requests did, in order, for tests to read.
struct SimCameraLog {
  mutable Mutex mutex;
  ConditionVariable changed;
  int accessRequests DOVRIN_GUARDED_BY(mutex) = 0;
  std::vector<std::string> calls DOVRIN_GUARDED_BY(mutex);  // configuration calls of the sessions
  std::optional<bool> discardsLateFrames DOVRIN_GUARDED_BY(mutex);
  std::uint32_t pixelFormat DOVRIN_GUARDED_BY(mutex) = 0;
  std::int64_t width DOVRIN_GUARDED_BY(mutex) = -1;
  std::int64_t height DOVRIN_GUARDED_BY(mutex) = -1;
  std::string queueLabel DOVRIN_GUARDED_BY(mutex);
  bool delivered DOVRIN_GUARDED_BY(mutex) = false;  // the scripted frames and end event have gone out

  void note(std::string call) DOVRIN_EXCLUDES(mutex);
  std::vector<std::string> snapshot() const DOVRIN_EXCLUDES(mutex);
  int accessRequestCount() const DOVRIN_EXCLUDES(mutex);
  // Waits up to `seconds` for the scripted stream to finish; true when it did.
  bool waitDelivered(double seconds) DOVRIN_EXCLUDES(mutex);
};

// A scripted camera system. Set the script fields before use.
class SimCameraSystem final : public CameraSystem {
 public:
  enum class End { none, disconnect, runtimeError };

  SimCameraSystem();
  ~SimCameraSystem() override;

  // Script.
  AuthorizationStatus status = kAuthAuthorized;
  bool accessAnswer = true;
  std::vector<CaptureDeviceRef> deviceList;
  std::optional<std::size_t> defaultIndex = 0;  // nullopt: no default device
  bool inputFails = false;                      // the device input cannot be made
  bool refuseInput = false;
  bool refuseOutput = false;
  Dimensions dims{1920, 1080};
  std::vector<CameraSample> frames;  // delivered after startRunning, in order
  End end = End::none;               // posted after the last frame

  // Record.
  std::shared_ptr<SimCameraLog> log;

  AuthorizationStatus authorizationStatus() override { return status; }
  void requestAccess(std::function<void(bool granted)> completion) override;
  std::vector<CaptureDeviceRef> devices() override { return deviceList; }
  CaptureDeviceRef defaultDevice() override;
  std::unique_ptr<CaptureSession> makeSession() override;

 private:
  std::vector<std::thread> answerThreads_;
};

}  // namespace dovrin::platform::sim
