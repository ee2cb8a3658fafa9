// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>

#include "platform/camera.h"
#include "platform/linux/pipewire/connection.h"

namespace dovrin::platform::pipewire {

// A camera node. Its id is the node's name, which stays when the daemon
// restarts; the node's handles stay inside this layer.
class PipeWireDevice final : public CaptureDevice {
 public:
  PipeWireDevice(CameraNode node, std::string id) : node_(std::move(node)), id_(std::move(id)) {}
  const std::string& uniqueID() const override { return id_; }
  const std::string& localizedName() const override { return node_.description.empty() ? id_ : node_.description; }
  const CameraNode& node() const { return node_; }

 private:
  CameraNode node_;
  std::string id_;
};

}  // namespace dovrin::platform::pipewire
