// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/camera_frames/session_base.h"

#include <pthread.h>

#include <cerrno>

namespace dovrin::platform::camera_frames {

void SessionBase::setVideoSettings(std::uint32_t pixelFormat, std::int64_t width, std::int64_t height) {
  pixelFormat_ = pixelFormat;
  outWidth_ = width;
  outHeight_ = height;
}

void SessionBase::setSampleBufferDelegate(std::shared_ptr<SampleBufferDelegate> delegate,
                                          const std::string& queueLabel) {
  delegate_ = std::move(delegate);
  label_ = queueLabel;
}

std::optional<Error> SessionBase::settleOutput(std::int64_t cameraWidth, std::int64_t cameraHeight) {
  if (pixelFormat_ != kPixelFormatBGRA) return Error{"camera frames are delivered as BGRA only"};
  if (outWidth_ < 1 || outHeight_ < 1 || outWidth_ > kLargestSide || outHeight_ > kLargestSide) {
    outWidth_ = cameraWidth;
    outHeight_ = cameraHeight;
  }
  return std::nullopt;
}

PixelBufferRef SessionBase::outputImage() {
  if (!spare_ || spare_.use_count() > 1) spare_ = PixelBuffer::allocate(outWidth_, outHeight_);
  return spare_;
}

void SessionBase::hand(PixelBufferRef image, int stopFd) const {
  if (image && delegate_) delegate_->captureOutputDidOutputSample(CameraSample{std::move(image), stopFd});
}

void SessionBase::nameThread() const {
  pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
}

void SessionBase::disconnect() {
  if (ended_.exchange(true)) return;
  if (disconnected_) disconnected_();
}

void SessionBase::failure(const Error& error) {
  if (ended_.exchange(true)) return;
  if (runtimeError_) runtimeError_(error);
}

}  // namespace dovrin::platform::camera_frames
