// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>

#include "platform/dispatch.h"
#include "platform/screen.h"

namespace dovrin::platform::wayland {

// Screen capture on a Wayland desktop: consent and frames through the
// ScreenCast portal and PipeWire, displays from the compositor's outputs.
// Making it connects to nothing.
std::shared_ptr<CaptureService> makeCaptureService(std::shared_ptr<Dispatch> dispatch);

// Whether the session bus has a ScreenCast portal, or a portal it will start
// on the first call (which is not waited for here).
bool portalReachable();

}  // namespace dovrin::platform::wayland
