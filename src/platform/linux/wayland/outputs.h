// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace dovrin::platform::wayland {

// A Wayland output as the compositor describes it to an ordinary client.
struct Output {
  std::uint32_t id = 0;  // stable: derived from the name
  std::string name;
  std::int32_t x = 0, y = 0, width = 0, height = 0;  // logical pixels, desktop coordinates
  std::int32_t pixelWidth = 0, pixelHeight = 0;      // the current mode, as shown
  std::int32_t scale = 1;
};

// A stable display id for an output name; never 0.
std::uint32_t outputID(const std::string& name);

// The main output (the one at the desktop's origin) first, then the others
// left to right, top to bottom.
void orderOutputs(std::vector<Output>& outputs);

// The outputs of the compositor named by WAYLAND_DISPLAY, main first.
Result<std::vector<Output>> queryOutputs();

}  // namespace dovrin::platform::wayland
