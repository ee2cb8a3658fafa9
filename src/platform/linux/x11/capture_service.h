// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>

#include "platform/dispatch.h"
#include "platform/screen.h"

namespace dovrin::platform::x11 {

// The screen capture service on the X display named by DISPLAY. Making it
// does not connect; the first call that needs the server does.
std::shared_ptr<CaptureService> makeCaptureService(std::shared_ptr<Dispatch> dispatch);

}  // namespace dovrin::platform::x11
