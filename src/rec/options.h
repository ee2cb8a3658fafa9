// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrin::rec {

// The process arguments; element 0 is the program path.
using Args = std::vector<std::string>;

// The element right after the first one equal to `name`; none when `name` is
// absent or last.
std::optional<std::string> opt(const Args& args, std::string_view name);

// The recording settings, with every invalid value fallen back.
struct Settings {
  std::int64_t fps = 30;        // 1..60
  std::int64_t maxSide = 1920;  // at least 320
  bool cursor = true;
  std::int32_t excludePid = -1;  // -1: none
};
Settings readSettings(const Args& args);

}  // namespace dovrin::rec
