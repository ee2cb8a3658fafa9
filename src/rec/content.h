// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>

#include "platform/dispatch.h"
#include "platform/screen.h"
#include "rec/events.h"

namespace dovrin::rec {

// How long the content query may keep its caller waiting.
inline constexpr double kContentQueryTimeout = 8.0;

// The capturable content (desktop windows included, on-screen windows only),
// or none when the service sent none or did not answer in time. A late answer
// lands in state of its own and is dropped.
std::optional<platform::ShareableContent> shareable(platform::CaptureService& service, platform::Dispatch& dispatch);

// Pixels per point of a display; at least 1, and 1 when its mode is unknown.
double scaleOf(platform::CaptureService& service, std::uint32_t displayID);

// Whether `list` reports a window: layer 0, at least 80 × 60 points, on screen.
bool listedWindow(const platform::Window& window);

Json displayRecord(platform::CaptureService& service, const platform::Display& display);
Json windowRecord(const platform::Window& window);

// The `list` answer: the permission, every display, the listed windows.
Json listing(bool granted, const std::optional<platform::ShareableContent>& content, platform::CaptureService& service);

}  // namespace dovrin::rec
