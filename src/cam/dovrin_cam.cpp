// SPDX-License-Identifier: GPL-2.0-or-later
#include <cstdlib>
#include <string_view>

#include "cam/main.h"
#include "platform/linux/pipewire/camera_system.h"
#include "platform/linux/v4l2/camera_system.h"

namespace {

using namespace dovrin;

// PipeWire when its daemon offers a camera (it also reaches cameras that
// V4L2 cannot, and shares them), V4L2 otherwise; DOVRIN_CAMERA forces one.
std::shared_ptr<platform::CameraSystem> chooseCameras() {
  const char* forced = std::getenv("DOVRIN_CAMERA");
  const std::string_view backend = forced ? forced : "";
  if (backend == "v4l2") return platform::v4l2::makeCameraSystem();
  if (backend == "pipewire") return platform::pipewire::makeCameraSystem();
  if (auto cameras = platform::pipewire::makeCameraSystemWithCameras()) return cameras;
  return platform::v4l2::makeCameraSystem();
}

}  // namespace

int main(int argc, char** argv) {
  return cam::run(argc, argv, chooseCameras());
}
