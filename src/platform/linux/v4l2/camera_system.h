// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>

#include "platform/camera.h"
#include "platform/linux/v4l2/syscalls.h"

namespace dovrin::platform::v4l2 {

// The cameras that V4L2 offers as video capture nodes.
std::shared_ptr<CameraSystem> makeCameraSystem();

// The same, reaching the kernel through `sys`.
std::shared_ptr<CameraSystem> makeCameraSystem(std::shared_ptr<const Syscalls> sys);

}  // namespace dovrin::platform::v4l2
