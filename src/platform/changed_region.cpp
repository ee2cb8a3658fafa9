// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/changed_region.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace dovrin::platform {
namespace {

// A scaling filter reads this many source pixels beyond the one under a destination pixel.
constexpr std::int64_t kFilterReach = 2;

// The comparisons include equality, so rectangles that share only an edge or a corner count: x
// from 0 to 10 and from 10 to 20 touch.
bool overlapOrTouch(const PixelRect& a, const PixelRect& b) {
  return a.x <= b.right() && b.x <= a.right() && a.y <= b.bottom() && b.y <= a.bottom();
}

std::int64_t area(const PixelRect& r) {
  return r.empty() ? 0 : r.width * r.height;
}

// Joins touching rectangles until none touch; each pass may make new neighbours.
void joinTouching(std::vector<PixelRect>& rects) {
  // The search starts over after each join, since the grown rectangle may now touch ones already
  // passed. Each join removes a rectangle, so the loop ends.
  for (bool joined = true; joined;) {
    joined = false;
    for (std::size_t i = 0; i < rects.size() && !joined; ++i)
      for (std::size_t j = i + 1; j < rects.size(); ++j)
        if (overlapOrTouch(rects[i], rects[j])) {
          rects[i] = boundingRect(rects[i], rects[j]);
          // `j` is greater than `i`, so erasing it leaves the joined rectangle in its place.
          rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(j));
          joined = true;
          break;
        }
  }
}

// Needs at least two rectangles, as the starting pair is 0 and 1. It compares all pairs, so its
// cost grows with the square of their number.
void joinCheapestPair(std::vector<PixelRect>& rects) {
  std::size_t bestI = 0, bestJ = 1;
  std::int64_t bestCost = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < rects.size(); ++i)
    for (std::size_t j = i + 1; j < rects.size(); ++j) {
      // The area the join adds beyond the two: 10 × 10 squares at x 0 and x 20 have a 30 × 10
      // bound, so the cost is 300 - 200 = 100.
      const std::int64_t cost = area(boundingRect(rects[i], rects[j])) - area(rects[i]) - area(rects[j]);
      if (cost < bestCost) {
        bestCost = cost;
        bestI = i;
        bestJ = j;
      }
    }
  rects[bestI] = boundingRect(rects[bestI], rects[bestJ]);
  rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(bestJ));
}

// What is left of `r` around `hole`: the full-width bands above and below it,
// and the parts left and right of it in between.
void appendOutside(const PixelRect& r, const PixelRect& hole, std::vector<PixelRect>& out) {
  const std::int64_t top = std::max(r.y, hole.y), bottom = std::min(r.bottom(), hole.bottom());
  const std::int64_t left = std::max(r.x, hole.x), right = std::min(r.right(), hole.right());
  // Without a common pixel the rectangle stays whole; the pieces below are correct only for a real
  // intersection.
  if (top >= bottom || left >= right) {
    out.push_back(r);
    return;
  }
  // The bands take the full width and the side pieces only the height between them, so no pixel is
  // covered twice. A 10 × 10 square with a 2 × 2 hole at (4, 4) leaves 40 + 40 + 8 + 8 = 96
  // pixels.
  const PixelRect pieces[] = {{r.x, r.y, r.width, top - r.y},
                              {r.x, bottom, r.width, r.bottom() - bottom},
                              {r.x, top, left - r.x, bottom - top},
                              {right, top, r.right() - right, bottom - top}};
  for (const auto& p : pieces)
    if (!p.empty()) out.push_back(p);
}

}  // namespace

std::uint64_t newPictureProducer() {
  // Starts at 1 because producer 0 means unknown. Relaxed order is enough: only the uniqueness of
  // the number matters, and it orders no other memory.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

PixelRect clipRect(const PixelRect& r, std::int64_t width, std::int64_t height) {
  const std::int64_t x0 = std::max<std::int64_t>(r.x, 0), y0 = std::max<std::int64_t>(r.y, 0);
  const std::int64_t x1 = std::min(r.right(), width), y1 = std::min(r.bottom(), height);
  // The emptiness test stands beside the edge tests, and each way of having nothing left gives the
  // same default rectangle.
  if (r.empty() || x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

PixelRect boundingRect(const PixelRect& a, const PixelRect& b) {
  // An empty rectangle must not count, or its position would stretch the result.
  if (a.empty()) return b;
  if (b.empty()) return a;
  const std::int64_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  return {x0, y0, std::max(a.right(), b.right()) - x0, std::max(a.bottom(), b.bottom()) - y0};
}

std::vector<PixelRect> mergeRects(std::vector<PixelRect> rects, std::size_t most) {
  std::erase_if(rects, [](const PixelRect& r) { return r.empty(); });
  joinTouching(rects);
  // A limit of 0 is treated as 1, because `joinCheapestPair` cannot work on a single rectangle.
  while (rects.size() > std::max<std::size_t>(most, 1)) {
    joinCheapestPair(rects);
    // The joined bound may reach rectangles that were apart before, so touching ones are joined
    // again before counting.
    joinTouching(rects);
  }
  return rects;
}

std::vector<PixelRect> subtractRects(const std::vector<PixelRect>& rects, const std::vector<PixelRect>& cut) {
  std::vector<PixelRect> left;
  for (const auto& r : rects)
    if (!r.empty()) left.push_back(r);
  // Each hole is cut from what the previous holes left, so the number of pieces can grow with each
  // one.
  for (const auto& hole : cut) {
    if (hole.empty()) continue;
    std::vector<PixelRect> next;
    for (const auto& r : left) appendOutside(r, hole, next);
    left = std::move(next);
  }
  return left;
}

std::int64_t totalArea(const std::vector<PixelRect>& rects) {
  std::int64_t sum = 0;
  for (const auto& r : rects) sum += area(r);
  return sum;
}

std::vector<PixelRect> scaleRects(const std::vector<PixelRect>& rects, std::int64_t fromWidth, std::int64_t fromHeight,
                                  std::int64_t toWidth, std::int64_t toHeight) {
  std::vector<PixelRect> out;
  // Sizes that are not positive give no areas, which also keeps the divisions below from a zero
  // divisor.
  if (fromWidth <= 0 || fromHeight <= 0 || toWidth <= 0 || toHeight <= 0) return out;
  const double sx = double(toWidth) / double(fromWidth), sy = double(toHeight) / double(fromHeight);
  const bool same = fromWidth == toWidth && fromHeight == toHeight;
  for (const auto& r : rects) {
    const PixelRect source = clipRect(r, fromWidth, fromHeight);
    if (source.empty()) continue;
    // No filter runs at equal size, so the areas are clipped but not widened.
    if (same) {
      out.push_back(source);
      continue;
    }
    // Every destination pixel whose filter footprint reaches into the source area.
    const auto low = [](std::int64_t v, double s) {
      // Rounds outward with one more pixel to spare. Scaling width 1920 to 640, a left edge at 300
      // gives 298 / 3 = 99.3, then 99, then 98.
      return static_cast<std::int64_t>(std::floor(double(v - kFilterReach) * s)) - 1;
    };
    const auto high = [](std::int64_t v, double s) {
      // The mirror of `low` for the far edge: 600 gives 602 / 3 = 200.7, then 201, then 202.
      return static_cast<std::int64_t>(std::ceil(double(v + kFilterReach) * s)) + 1;
    };
    const std::int64_t x0 = low(source.x, sx), y0 = low(source.y, sy);
    const PixelRect scaled{x0, y0, high(source.right(), sx) - x0, high(source.bottom(), sy) - y0};
    // Widening can pass the image border, for example to a negative x for an area at the left
    // edge, so the result is clipped again.
    if (auto clipped = clipRect(scaled, toWidth, toHeight); !clipped.empty()) out.push_back(clipped);
  }
  return out;
}

std::optional<std::vector<PixelRect>> changedAfter(const std::vector<PictureDelta>& deltas, std::uint64_t newest,
                                                   std::uint64_t held) {
  if (held == 0) return std::nullopt;  // pictures are numbered from 1
  // Comes before the deltas are looked at, so an unchanged picture is recognized even when none
  // are recorded.
  if (held == newest) return std::vector<PixelRect>{};
  // The oldest delta may be at most `held + 1`: with deltas 5 to 8, holding 4 works but holding 3
  // misses the change made by picture 4. Emptiness is tested before `back` and `front` are used.
  if (held > newest || deltas.empty() || deltas.back().picture != newest || held + 1 < deltas.front().picture)
    return std::nullopt;
  std::vector<PixelRect> out;
  // The areas are gathered as they are and may overlap; `mergeRects` can reduce them.
  for (const auto& d : deltas)
    if (d.picture > held) out.insert(out.end(), d.rects.begin(), d.rects.end());
  return out;
}

PictureStamp scaledStamp(const PictureStamp& stamp, std::int64_t width, std::int64_t height, std::int64_t toWidth,
                         std::int64_t toHeight) {
  // Copying keeps the producer, the picture numbers and the made size; only the areas change. An
  // empty change list stays empty and so still means that everything may have changed.
  PictureStamp out = stamp;
  for (auto& delta : out.changes) delta.rects = scaleRects(delta.rects, width, height, toWidth, toHeight);
  return out;
}

}  // namespace dovrin::platform
