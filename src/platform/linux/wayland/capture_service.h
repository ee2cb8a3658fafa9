#pragma once

#include <memory>

#include "platform/dispatch.h"
#include "platform/screen.h"

namespace dovrin::platform::wayland {

// Screen capture on a Wayland desktop: consent and frames through the
// ScreenCast portal and PipeWire, displays from the compositor's outputs.
// Making it connects to nothing.
std::shared_ptr<CaptureService> makeCaptureService(std::shared_ptr<Dispatch> dispatch);

// Whether the ScreenCast portal answers on the session bus.
bool portalAnswers();

}  // namespace dovrin::platform::wayland
