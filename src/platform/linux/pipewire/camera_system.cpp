// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/pipewire/camera_system.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "platform/linux/pipewire/device.h"
#include "platform/linux/pipewire/session.h"
#include "platform/utf8.h"

namespace dovrin::platform::pipewire {
namespace {

// Sorted by name, so the order and the default stay put across restarts;
// two nodes of one name are told apart by a "#n" suffix.
std::vector<CaptureDeviceRef> devicesOf(std::vector<CameraNode> nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<CaptureDeviceRef> devices;
  std::map<std::string, int> seen;
  for (auto& node : nodes) {
    std::string id = sanitizedUtf8(node.name.empty() ? node.serial : node.name);
    if (const int n = seen[id]++; n > 0) id += "#" + std::to_string(n);
    node.description = sanitizedUtf8(node.description);
    devices.push_back(std::make_shared<PipeWireDevice>(std::move(node), std::move(id)));
  }
  return devices;
}

// PipeWire asks nobody either: the daemon (or the camera portal in front of
// it) shows this client the nodes it may use, or refuses it.
class PipeWireCameraSystem final : public CameraSystem {
 public:
  explicit PipeWireCameraSystem(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  AuthorizationStatus authorizationStatus() override {
    return connection_ && connection_->denied() ? kAuthDenied : kAuthAuthorized;
  }
  void requestAccess(std::function<void(bool granted)> completion) override {
    completion(authorizationStatus() == kAuthAuthorized);
  }
  // Looked at once per process, as each command needs one consistent view.
  std::vector<CaptureDeviceRef> devices() override {
    std::call_once(scanned_, [this] {
      if (connection_) devices_ = devicesOf(connection_->cameras());
    });
    return devices_;
  }
  CaptureDeviceRef defaultDevice() override {
    auto all = devices();
    return all.empty() ? nullptr : all.front();
  }
  std::unique_ptr<CaptureSession> makeSession() override { return pipewire::makeSession(connection_); }

 private:
  std::shared_ptr<Connection> connection_;
  std::once_flag scanned_;
  std::vector<CaptureDeviceRef> devices_;
};

}  // namespace

std::shared_ptr<CameraSystem> makeCameraSystem() {
  return std::make_shared<PipeWireCameraSystem>(Connection::open());
}

std::shared_ptr<CameraSystem> makeCameraSystemWithCameras() {
  auto connection = Connection::open();
  if (!connection || connection->cameras().empty()) return nullptr;
  return std::make_shared<PipeWireCameraSystem>(std::move(connection));
}

}  // namespace dovrin::platform::pipewire
