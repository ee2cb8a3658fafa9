// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/changed_region.h"

namespace dovrin::platform {

// What changed in each of the last few pictures a producer made: to bring a
// buffer holding an older picture up to date by copying only those areas, and
// to tell a consumer what changed since whichever recent picture it kept.
class PictureHistory {
 public:
  explicit PictureHistory(std::size_t depth) : depth_(depth) {}

  // Picture `picture` (one more than the last added) changed `rects` from the
  // one before; none: it may differ everywhere.
  void add(std::uint64_t picture, std::optional<std::vector<PixelRect>> rects);
  // What changed after picture `held` up to the newest: empty when `held` is
  // the newest, none when that is not known (copy everything).
  std::optional<std::vector<PixelRect>> since(std::uint64_t held) const;
  // The newest picture's stamp, with the deltas of up to kStampedDeltas pictures.
  PictureStamp stamp(std::uint64_t producer, std::int64_t width, std::int64_t height) const;

  // How many pictures a consumer may pass over (a writer behind, a frame
  // taken late) and still redo only what changed: a quarter second at 30 fps.
  static constexpr std::size_t kStampedDeltas = 8;

 private:
  std::size_t depth_;
  std::uint64_t newest_ = 0;
  std::vector<PictureDelta> deltas_;  // known ones, consecutive, ending with the newest's; oldest first
};

}  // namespace dovrin::platform
