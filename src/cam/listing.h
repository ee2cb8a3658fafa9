// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/camera.h"

namespace dovrin::cam {

// The video capture devices, in the platform's order.
std::vector<platform::CaptureDeviceRef> devices(platform::CameraSystem& cameras);

// "notDetermined", "restricted", "denied" or "authorized".
std::string authName(platform::AuthorizationStatus status);

// The contents of a JSON string literal for the text, scalar by scalar. Bytes
// that are not UTF-8 become U+FFFD, so the line stays valid JSON.
std::string jsonEscape(std::string_view text);

// {"auth":"…","devices":[{"id":"…","name":"…"},…]} without the line feed.
std::string listLine(platform::CameraSystem& cameras);

// Writes the list line and a line feed to standard output and flushes it.
// Returns the exit status, 0.
int list(platform::CameraSystem& cameras);

}  // namespace dovrin::cam
