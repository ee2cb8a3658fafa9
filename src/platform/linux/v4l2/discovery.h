// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/camera.h"
#include "platform/linux/v4l2/syscalls.h"

namespace dovrin::platform::v4l2 {

// A video capture node. The path stays inside this layer: the logic sees the
// id and the name only.
class V4L2Device final : public CaptureDevice {
 public:
  V4L2Device(std::string path, std::string id, std::string name)
      : path_(std::move(path)), id_(std::move(id)), name_(std::move(name)) {}
  const std::string& uniqueID() const override { return id_; }
  const std::string& localizedName() const override { return name_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string id_;
  std::string name_;
};

inline constexpr int kOpenFlags = 02 /* O_RDWR */ | 04000 /* O_NONBLOCK */ | 02000000 /* O_CLOEXEC */;

struct Discovery {
  std::vector<CaptureDeviceRef> devices;  // capture nodes, by node number
  bool denied = false;                    // some node may not be opened by this user
};

// Looks at every /dev/videoN node.
Discovery discover(const std::shared_ptr<const Syscalls>& sys);

}  // namespace dovrin::platform::v4l2
