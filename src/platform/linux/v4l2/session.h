// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>

#include "platform/camera.h"
#include "platform/linux/v4l2/syscalls.h"

namespace dovrin::platform::v4l2 {

// A capture session on one V4L2 node: mmap streaming, conversion to BGRA and
// scaling to the requested size on one capture thread.
std::unique_ptr<CaptureSession> makeSession(std::shared_ptr<const Syscalls> sys);

}  // namespace dovrin::platform::v4l2
