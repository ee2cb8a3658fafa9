// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/v4l2/camera_system.h"

#include <mutex>

#include "platform/linux/v4l2/discovery.h"
#include "platform/linux/v4l2/session.h"

namespace dovrin::platform::v4l2 {
namespace {

// Linux asks nobody: a user may open the camera nodes or may not.
class V4L2CameraSystem final : public CameraSystem {
 public:
  explicit V4L2CameraSystem(std::shared_ptr<const Syscalls> sys) : sys_(std::move(sys)) {}

  AuthorizationStatus authorizationStatus() override { return discovery().denied ? kAuthDenied : kAuthAuthorized; }
  void requestAccess(std::function<void(bool granted)> completion) override {
    completion(authorizationStatus() == kAuthAuthorized);
  }
  std::vector<CaptureDeviceRef> devices() override { return discovery().devices; }
  CaptureDeviceRef defaultDevice() override {
    auto all = devices();
    return all.empty() ? nullptr : all.front();
  }
  std::unique_ptr<CaptureSession> makeSession() override { return v4l2::makeSession(sys_); }

 private:
  // Opening every node is slow and wakes cameras: a process looks once.
  const Discovery& discovery() {
    std::call_once(scanned_, [this] { discovery_ = discover(sys_); });
    return discovery_;
  }

  std::shared_ptr<const Syscalls> sys_;
  std::once_flag scanned_;
  Discovery discovery_;
};

}  // namespace

std::shared_ptr<CameraSystem> makeCameraSystem(std::shared_ptr<const Syscalls> sys) {
  return std::make_shared<V4L2CameraSystem>(std::move(sys));
}

std::shared_ptr<CameraSystem> makeCameraSystem() {
  return makeCameraSystem(kernelSyscalls());
}

}  // namespace dovrin::platform::v4l2
