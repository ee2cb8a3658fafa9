// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/picture_history.h"

#include <algorithm>

namespace dovrin::platform {

void PictureHistory::add(std::uint64_t picture, std::optional<std::vector<PixelRect>> rects) {
  // A gap or an unknown change: nothing before this picture can be told apart from it.
  if (picture != newest_ + 1 || !rects) deltas_.clear();
  newest_ = picture;
  if (rects) deltas_.push_back({picture, std::move(*rects)});
  if (deltas_.size() > depth_) deltas_.erase(deltas_.begin(), deltas_.end() - static_cast<std::ptrdiff_t>(depth_));
}

std::optional<std::vector<PixelRect>> PictureHistory::since(std::uint64_t held) const {
  return changedAfter(deltas_, newest_, held);
}

PictureStamp PictureHistory::stamp(std::uint64_t producer, std::int64_t width, std::int64_t height) const {
  PictureStamp s{producer, newest_, width, height, {}};
  const std::size_t n = std::min(kStampedDeltas, deltas_.size());
  s.changes.assign(deltas_.end() - static_cast<std::ptrdiff_t>(n), deltas_.end());
  return s;
}

}  // namespace dovrin::platform
