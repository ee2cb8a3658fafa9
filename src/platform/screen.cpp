// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/screen.h"

#include <algorithm>

namespace dovrin::platform {

// Answers two questions about capture geometry and timing, turning degenerate input into false or
// none before any further arithmetic.
bool rectsIntersect(const Rect& a, const Rect& b) {
  const Rect r = a.standardized(), s = b.standardized();
  if (r.width <= 0 || r.height <= 0 || s.width <= 0 || s.height <= 0) return false;
  return r.x < s.x + s.width && s.x < r.x + r.width && r.y < s.y + s.height && s.y < r.y + r.height;
}

std::optional<std::chrono::nanoseconds> frameInterval(const StreamConfiguration& configuration) {
  const MediaTime t = configuration.minimumFrameInterval;
  if (t.value <= 0 || t.timescale <= 0) return std::nullopt;
  // A value of 1 with timescale 30 gives 33,333,333 ns; the cap also keeps the conversion below
  // well inside 64 bits.
  const double seconds = std::min(double(t.value) / double(t.timescale), 10.0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

}  // namespace dovrin::platform
