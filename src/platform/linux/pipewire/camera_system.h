// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>

#include "platform/camera.h"

namespace dovrin::platform::pipewire {

// The cameras that the user's PipeWire daemon offers. Without a daemon it
// lists none.
std::shared_ptr<CameraSystem> makeCameraSystem();

// The same, but null unless a daemon answers and lists at least one camera.
std::shared_ptr<CameraSystem> makeCameraSystemWithCameras();

}  // namespace dovrin::platform::pipewire
