// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>

#include "platform/camera.h"

namespace dovrin::cam {

// The whole program: start-up, dispatch, listing and streaming. Returns the
// exit status when it returns at all.
int run(int argc, char** argv, std::shared_ptr<platform::CameraSystem> cameras);

}  // namespace dovrin::cam
