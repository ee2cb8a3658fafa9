/*
 * Keeps the changed areas of the latest consecutive pictures and joins those newer than a given
 * picture into one list, which may hold overlapping areas.
 */
#include "platform/linux/x11/picture_history.h"

namespace dovrin::platform::x11 {

void PictureHistory::add(std::uint64_t picture, std::optional<std::vector<PixelRect>> rects) {
  // A gap in the numbers would hide changes, so the older entries are dropped.
  if (!entries_.empty() && entries_.back().picture + 1 != picture) entries_.clear();
  entries_.push_back({picture, std::move(rects)});
  while (entries_.size() > depth_) entries_.pop_front();
}

std::optional<std::vector<PixelRect>> PictureHistory::since(std::uint64_t held) const {
  if (entries_.empty() || held == 0 || held > entries_.back().picture) return std::nullopt;
  // With pictures 5 to 8 remembered, 4 can be answered but 3 cannot.
  if (held + 1 < entries_.front().picture) return std::nullopt;  // older than what is remembered
  std::vector<PixelRect> out;
  for (const auto& e : entries_) {
    if (e.picture <= held) continue;
    if (!e.rects) return std::nullopt;
    out.insert(out.end(), e.rects->begin(), e.rects->end());
  }
  return out;
}

}  // namespace dovrin::platform::x11
