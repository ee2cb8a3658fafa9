// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/pixel_buffer.h"

namespace dovrin::platform {

// Camera authorization, as the platform reports it: 0 not determined,
// 1 restricted, 2 denied, 3 authorized (other values are possible).
using AuthorizationStatus = std::int64_t;
inline constexpr AuthorizationStatus kAuthNotDetermined = 0;
inline constexpr AuthorizationStatus kAuthRestricted = 1;
inline constexpr AuthorizationStatus kAuthDenied = 2;
inline constexpr AuthorizationStatus kAuthAuthorized = 3;

// A video capture device. Backends derive from it to keep their own handle.
class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  virtual const std::string& uniqueID() const = 0;
  virtual const std::string& localizedName() const = 0;
};
using CaptureDeviceRef = std::shared_ptr<CaptureDevice>;

struct Dimensions {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// One delivered camera frame; `imageBuffer` may be null.
struct CameraSample {
  PixelBufferRef imageBuffer;
  // Readable once the session is being stopped, -1 when the session has no
  // such descriptor: a handler that waits (on a full output pipe) polls it
  // too and gives up, so that stopping never waits for the host to read.
  int stopFd = -1;
};

class SampleBufferDelegate {
 public:
  virtual ~SampleBufferDelegate() = default;
  virtual void captureOutputDidOutputSample(const CameraSample& sample) = 0;
};

enum class SessionPreset { high };

// A capture session with one device input and one BGRA video output.
// Configuration calls come from one thread, in the order of the set-up.
class CaptureSession {
 public:
  virtual ~CaptureSession() = default;

  virtual void beginConfiguration() = 0;
  virtual void setSessionPreset(SessionPreset preset) = 0;

  // The steps that can fail answer with the reason, or none; the reason
  // names the device and says why the system refused.

  // Opens the device as the session's input.
  virtual std::optional<Error> makeDeviceInput(const CaptureDeviceRef& device) = 0;
  // Chooses the device's format.
  virtual std::optional<Error> canAddInput() = 0;
  virtual void addInput() = 0;

  // The dimensions of the device's active format, once the input is added.
  virtual Dimensions activeFormatDimensions() = 0;

  virtual void setAlwaysDiscardsLateVideoFrames(bool discard) = 0;
  // BGRA frames, scaled toward width × height.
  virtual void setVideoSettings(std::uint32_t pixelFormat, std::int64_t width, std::int64_t height) = 0;
  // Frames reach the delegate one at a time, on a serial context of the
  // session's labelled `queueLabel`.
  virtual void setSampleBufferDelegate(std::shared_ptr<SampleBufferDelegate> delegate,
                                       const std::string& queueLabel) = 0;
  // Prepares delivery at the requested size.
  virtual std::optional<Error> canAddOutput() = 0;
  virtual void addOutput() = 0;
  virtual void commitConfiguration() = 0;

  // Handlers run on the thread that notices the event.
  virtual void onDeviceDisconnected(std::function<void()> handler) = 0;
  virtual void onRuntimeError(std::function<void(const Error&)> handler) = 0;

  virtual void startRunning() = 0;
};

class CameraSystem {
 public:
  virtual ~CameraSystem() = default;
  virtual AuthorizationStatus authorizationStatus() = 0;
  // The completion runs once, on any thread, with the answer.
  virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
  // Video capture devices, in a stable order.
  virtual std::vector<CaptureDeviceRef> devices() = 0;
  virtual CaptureDeviceRef defaultDevice() = 0;
  virtual std::unique_ptr<CaptureSession> makeSession() = 0;
};

}  // namespace dovrin::platform
