// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/camera.h"

namespace dovrin::platform::camera_frames {

// The largest side of a frame we take from a camera or hand on.
inline constexpr std::int64_t kLargestSide = 16384;

// What every camera session keeps of its configuration: the requested
// output, the delegate and its queue label, the late-frame policy and the two
// ending handlers. A backend adds opening the device, choosing its format and
// streaming.
class SessionBase : public CaptureSession {
 public:
  void beginConfiguration() override {}
  void setSessionPreset(SessionPreset) override {}  // "high" is the only preset
  void addInput() override {}
  void setAlwaysDiscardsLateVideoFrames(bool discard) override { discardLate_ = discard; }
  void setVideoSettings(std::uint32_t pixelFormat, std::int64_t width, std::int64_t height) override;
  void setSampleBufferDelegate(std::shared_ptr<SampleBufferDelegate> delegate, const std::string& queueLabel) override;
  void addOutput() override {}
  void commitConfiguration() override {}
  void onDeviceDisconnected(std::function<void()> handler) override { disconnected_ = std::move(handler); }
  void onRuntimeError(std::function<void(const Error&)> handler) override { runtimeError_ = std::move(handler); }

 protected:
  // Checks the requested output; a size that cannot be a frame gets the
  // camera's own.
  std::optional<Error> settleOutput(std::int64_t cameraWidth, std::int64_t cameraHeight);
  // An image at the output size: the previous one when the reader has let go
  // of it. On the delivering thread only.
  PixelBufferRef outputImage();
  // Hands an image to the delegate, with the descriptor that tells a waiting
  // handler to give up.
  void hand(PixelBufferRef image, int stopFd) const;
  // Gives the calling thread the delegate's queue label.
  void nameThread() const;
  // Each reports the session's end once, whichever comes first.
  void disconnect();
  void failure(const Error& error);

  bool discardLate() const { return discardLate_; }
  std::int64_t outWidth() const { return outWidth_; }
  std::int64_t outHeight() const { return outHeight_; }

 private:
  bool discardLate_ = true;
  std::uint32_t pixelFormat_ = 0;
  std::int64_t outWidth_ = 0;
  std::int64_t outHeight_ = 0;
  std::shared_ptr<SampleBufferDelegate> delegate_;
  std::string label_;
  std::function<void()> disconnected_;
  std::function<void(const Error&)> runtimeError_;
  PixelBufferRef spare_;
  std::atomic<bool> ended_{false};
};

}  // namespace dovrin::platform::camera_frames
