#pragma once

#include <memory>

#include "platform/camera.h"

namespace dovrin::platform::v4l2 {

// The cameras that V4L2 offers as video capture nodes.
std::shared_ptr<CameraSystem> makeCameraSystem();

}  // namespace dovrin::platform::v4l2
