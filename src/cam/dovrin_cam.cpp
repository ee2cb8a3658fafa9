#include "cam/main.h"
#include "platform/linux/v4l2/camera_system.h"

int main(int argc, char** argv) {
  using namespace dovrin;
  return cam::run(argc, argv, platform::v4l2::makeCameraSystem());
}
