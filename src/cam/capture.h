// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/camera.h"

namespace dovrin::cam {

inline constexpr std::int64_t kDefaultMaxW = 640;
inline constexpr std::int64_t kMinMaxW = 160;
inline constexpr const char* kQueueLabel = "dovrin.cam";

// The width limit from args[3]: at least 160, 640 when absent or unparsable.
std::int64_t maxWidth(const std::vector<std::string>& args);

struct OutputSize {
  std::int64_t ow = 0;
  std::int64_t oh = 0;
};

// The size to request from the platform for an active format of `dims`.
OutputSize outputSize(platform::Dimensions dims, std::int64_t maxW);

// Goes on when camera access is authorized, asking once when nobody has been
// asked yet; otherwise fails with "denied".
void authorize(platform::CameraSystem& cameras);

// The device whose id equals `wanted`, else the default device, else the
// first discovered; fails with "nodevice" when there is none at all.
platform::CaptureDeviceRef chooseDevice(platform::CameraSystem& cameras, const std::string& wanted);

// Writes one "FRAM" record per delivered image.
class Grabber final : public platform::SampleBufferDelegate {
 public:
  void captureOutputDidOutputSample(const platform::CameraSample& sample) override;
};

// Configures and starts the session for the device at the given size; the
// failures of the set-up end the process. The session is returned running.
std::unique_ptr<platform::CaptureSession> startSession(platform::CameraSystem& cameras,
                                                       const platform::CaptureDeviceRef& device, std::int64_t maxW);

// The camera stream: authorization, device choice, size, session, then the
// main thread parks for good. Returns only if that wait ever ends.
void streamCamera(const std::vector<std::string>& args, platform::CameraSystem& cameras);

}  // namespace dovrin::cam
