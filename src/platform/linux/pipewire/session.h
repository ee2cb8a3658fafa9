// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>

#include "platform/camera.h"
#include "platform/linux/pipewire/connection.h"

namespace dovrin::platform::pipewire {

// A capture session on one camera node: a stream linked to it, frames
// converted to BGRA at the requested size on the connection's loop thread.
// Without a connection no device can be opened.
std::unique_ptr<CaptureSession> makeSession(std::shared_ptr<Connection> connection);

}  // namespace dovrin::platform::pipewire
