// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/screen.h"
#include "rec/options.h"

namespace dovrin::rec {

// An even pixel count of at least 16: `x` truncated toward zero, lowest bit
// cleared. Values a 64-bit integer cannot hold are clamped, and NaN gives 16.
std::int64_t even(double x);

// The output size for `w` × `h` pixels with the longer side m limited to
// `maxSide`: each side times k = maxSide / m (k at most 1, and 1 for NaN), then
// even(). The order matters: w * k can differ in the last bit from
// w * maxSide / m, and that bit can change the even result.
std::pair<std::int64_t, std::int64_t> fit(double w, double h, std::int64_t maxSide);

// The four numbers x, y, width, height of a `--rect` text: pieces between
// commas, empty or unreadable ones dropped; none unless exactly four remain
// and all are finite.
std::optional<platform::Rect> parseRect(std::string_view text);

// A configuration with the frame interval 1/fps, BGRA pixels, a queue of 6
// and the pointer setting; the size comes later.
platform::StreamConfiguration frameSettings(const Settings& settings);

// What is recorded and at which size.
struct Target {
  platform::ContentFilter filter;
  std::optional<platform::Rect> sourceRect;  // display-local points
  std::int64_t pw = 0;
  std::int64_t ph = 0;
};

// Why no target could be resolved: the error code the host receives.
struct TargetError {
  std::string code;  // "nowindow" or "nodisplay"
};

// The applications of the content owned by `pid`; none for -1.
std::vector<platform::ApplicationRef> excludedApplications(const platform::ShareableContent& content, std::int32_t pid);

// A window target when `--window` holds a valid identifier, otherwise a
// display target, with its filter, source rectangle and output size.
std::variant<Target, TargetError> resolveTarget(const Args& args, const Settings& settings,
                                                const platform::ShareableContent& content,
                                                platform::CaptureService& service);

}  // namespace dovrin::rec
