// SPDX-License-Identifier: GPL-2.0-or-later
#include "rec/options.h"

#include <algorithm>

#include "platform/integers.h"

namespace dovrin::rec {

// Looks options up by name in the argument list and builds the settings from them; a number that
// is missing or does not parse leaves the default, and one out of range is clamped.
std::optional<std::string> opt(const Args& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == name) return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

Settings readSettings(const Args& args) {
  Settings s;
  const auto integer = [&](std::string_view name) {
    const auto text = opt(args, name);
    return text ? platform::parseInt64(*text) : std::nullopt;
  };
  if (const auto fps = integer("--fps")) s.fps = std::clamp<std::int64_t>(*fps, 1, 60);
  if (const auto maxSide = integer("--max-side")) s.maxSide = std::max<std::int64_t>(*maxSide, 320);
  // An absent option differs from "0" too, so only an exact "0" turns this off.
  s.cursor = opt(args, "--cursor") != "0";
  if (const auto pidText = opt(args, "--exclude-pid"))
    if (const auto pid = platform::parseInt32(*pidText)) s.excludePid = *pid;
  return s;
}

}  // namespace dovrin::rec
