// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <vector>

#include "platform/changed_region.h"
#include "platform/pixel_rect.h"

namespace dovrin::writer {

inline constexpr int kMacroblock = 16;

// The width or height of I420 plane `plane` of a picture `luma` pixels across:
// the chroma planes round half a pixel up.
inline int planeExtent(int luma, int plane) {
  return plane == 0 ? luma : (luma + 1) / 2;
}

// A rectangle of macroblocks: rows [firstRow, endRow), columns [firstColumn, endColumn).
struct MacroblockArea {
  int firstRow = 0, endRow = 0, firstColumn = 0, endColumn = 0;
  bool empty() const { return endRow <= firstRow || endColumn <= firstColumn; }
  bool operator==(const MacroblockArea&) const = default;
};

// The macroblocks that `r`, pixels of a picture, touches in part or whole.
MacroblockArea macroblocksTouchedBy(const platform::PixelRect& r);
// The pixels of a `width` × `height` picture in `area`: its last row and
// column end at the picture's edge.
platform::PixelRect pixelsOf(const MacroblockArea& area, std::int64_t width, std::int64_t height);

// One flag per 16 × 16 macroblock of a picture, row by row: set where the
// picture may differ from the one before it.
class MacroblockMap {
 public:
  // A map of a `width` × `height` picture with every macroblock set or none.
  MacroblockMap(std::int64_t width, std::int64_t height, bool changed);
  // The macroblocks that `rects` touch, in part or whole.
  static MacroblockMap touchedBy(const std::vector<platform::PixelRect>& rects, std::int64_t width,
                                 std::int64_t height);

  int columns() const { return columns_; }
  int rows() const { return rows_; }
  bool changed(int column, int row) const { return flags_[index(column, row)] != 0; }
  bool any() const;
  // How many are set.
  std::size_t count() const;

  // The columns [first, end) from the first to the last changed macroblock of `row`; first == end when none.
  struct Span {
    int first = 0, end = 0;
    bool operator==(const Span&) const = default;
  };
  Span span(int row) const;

  // The same map with every macroblock next to a changed one set too.
  MacroblockMap grown() const;

  // x264's per-macroblock hints: `constant` on every macroblock not set, 0 on the others.
  void writeHints(std::vector<std::uint8_t>& hints, std::uint8_t constant) const;

 private:
  std::size_t index(int column, int row) const { return static_cast<std::size_t>(row) * columns_ + column; }

  int columns_;
  int rows_;
  std::vector<std::uint8_t> flags_;
};

}  // namespace dovrin::writer
