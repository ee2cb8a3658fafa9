#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "platform/changed_region.h"

namespace dovrin::platform::x11 {

// What changed in each of the last few pictures a capture made, so that a
// buffer still holding an older picture is brought up to date by copying
// only those areas from the newest one.
class PictureHistory {
 public:
  explicit PictureHistory(std::size_t depth) : depth_(depth) {}

  // Picture `picture` (one more than the last added) changed `rects` from the
  // one before; none: it may differ everywhere.
  void add(std::uint64_t picture, std::optional<std::vector<PixelRect>> rects);
  // What changed after picture `held` up to the newest: empty when `held` is
  // the newest, none when that is not known (copy everything).
  std::optional<std::vector<PixelRect>> since(std::uint64_t held) const;

 private:
  struct Entry {
    std::uint64_t picture;
    std::optional<std::vector<PixelRect>> rects;
  };
  std::size_t depth_;
  std::deque<Entry> entries_;  // oldest first
};

}  // namespace dovrin::platform::x11
