#include "platform/screen.h"

namespace dovrin::platform {

bool rectsIntersect(const Rect& a, const Rect& b) {
  const Rect r = a.standardized(), s = b.standardized();
  if (r.width <= 0 || r.height <= 0 || s.width <= 0 || s.height <= 0) return false;
  return r.x < s.x + s.width && s.x < r.x + r.width && r.y < s.y + s.height && s.y < r.y + r.height;
}

}  // namespace dovrin::platform
