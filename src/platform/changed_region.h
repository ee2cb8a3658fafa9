// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/pixel_rect.h"

namespace dovrin::platform {

// What one picture changed from the picture before it: every pixel outside
// `rects` is the same in both.
struct PictureDelta {
  std::uint64_t picture = 0;
  std::vector<PixelRect> rects;
  bool operator==(const PictureDelta&) const = default;
};

// What changed after picture `held` up to picture `newest`, from the deltas of
// consecutive pictures ending with `newest`, oldest first: empty when `held`
// is `newest`, none when the deltas do not reach back to it.
std::optional<std::vector<PixelRect>> changedAfter(const std::vector<PictureDelta>& deltas, std::uint64_t newest,
                                                   std::uint64_t held);

// Which picture of which producer a buffer holds. A producer that knows what
// changed says so, and a consumer that kept an earlier picture may then redo
// only those areas.
struct PictureStamp {
  std::uint64_t producer = 0;  // 0: unknown, and no two buffers count as the same picture
  std::uint64_t picture = 0;   // numbered by the producer, rising
  // The size the producer made it at: a copy drawn at another size keeps it,
  // so pictures of one producer made at different sizes never count as alike.
  std::int64_t madeWidth = 0, madeHeight = 0;
  // The deltas of this picture and of a few before it, oldest first, so that
  // a consumer that passed over some pictures still knows what changed since
  // the one it kept. Empty: everything may have changed.
  std::vector<PictureDelta> changes;

  // What changed since picture `held` of the same producer; none when not known.
  std::optional<std::vector<PixelRect>> changedSince(std::uint64_t held) const {
    return changedAfter(changes, picture, held);
  }
};

// The stamp of a picture drawn from one of `width` × `height` with `stamp` at
// `toWidth` × `toHeight`: its changed areas widened to every pixel they reach.
PictureStamp scaledStamp(const PictureStamp& stamp, std::int64_t width, std::int64_t height, std::int64_t toWidth,
                         std::int64_t toHeight);

// A producer number no other producer of this process has.
std::uint64_t newPictureProducer();

// `r` cut to the `width` × `height` image at the origin; empty when nothing is left.
PixelRect clipRect(const PixelRect& r, std::int64_t width, std::int64_t height);

// The smallest rectangle holding both.
PixelRect boundingRect(const PixelRect& a, const PixelRect& b);

// At most `most` rectangles covering every pixel of `rects`: overlapping or
// touching ones are joined, then the pair whose joining adds the least area,
// until few enough are left. Empty rectangles are dropped.
std::vector<PixelRect> mergeRects(std::vector<PixelRect> rects, std::size_t most);

// Rectangles covering exactly the pixels of `rects` that no rectangle of `cut`
// covers, each pixel once when `rects` do not overlap. Empty ones are dropped.
std::vector<PixelRect> subtractRects(const std::vector<PixelRect>& rects, const std::vector<PixelRect>& cut);

// The area of `rects`, counting overlaps twice.
std::int64_t totalArea(const std::vector<PixelRect>& rects);

// Where `rects`, areas of the `fromWidth` × `fromHeight` image, land when that
// image is scaled to `toWidth` × `toHeight`, widened by the reach of a
// smoothing filter so that no destination pixel they affect is left out.
std::vector<PixelRect> scaleRects(const std::vector<PixelRect>& rects, std::int64_t fromWidth, std::int64_t fromHeight,
                                  std::int64_t toWidth, std::int64_t toHeight);

}  // namespace dovrin::platform
