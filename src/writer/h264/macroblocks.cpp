// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/h264/macroblocks.h"

#include <algorithm>

namespace dovrin::writer {
namespace {

// Turns changed pixels into one flag per macroblock and answers questions about them. Rectangles
// are clipped to the picture, widened to the macroblocks they touch and set in a row-by-row map,
// which can then be counted, spanned, grown or written out as x264's hints. Flags are only ever 0
// or 1, which the searches for 1 rely on.
int macroblocksOver(std::int64_t pixels) {
  return static_cast<int>(std::max<std::int64_t>((pixels + kMacroblock - 1) / kMacroblock, 0));
}

}  // namespace

MacroblockMap::MacroblockMap(std::int64_t width, std::int64_t height, bool changed)
    : columns_(macroblocksOver(width)),
      rows_(macroblocksOver(height)),
      flags_(static_cast<std::size_t>(columns_) * rows_, changed ? 1 : 0) {}

// The ends are exclusive and found from the last pixel inside: a right edge of 32 gives end column
// 2, one of 33 gives 3.
MacroblockArea macroblocksTouchedBy(const platform::PixelRect& r) {
  if (r.empty()) return {};
  return {static_cast<int>(r.y / kMacroblock), static_cast<int>((r.bottom() - 1) / kMacroblock + 1),
          static_cast<int>(r.x / kMacroblock), static_cast<int>((r.right() - 1) / kMacroblock + 1)};
}

platform::PixelRect pixelsOf(const MacroblockArea& area, std::int64_t width, std::int64_t height) {
  const std::int64_t x = std::int64_t{area.firstColumn} * kMacroblock, y = std::int64_t{area.firstRow} * kMacroblock;
  return {x, y, std::min<std::int64_t>(std::int64_t{area.endColumn} * kMacroblock, width) - x,
          std::min<std::int64_t>(std::int64_t{area.endRow} * kMacroblock, height) - y};
}

MacroblockMap MacroblockMap::touchedBy(const std::vector<platform::PixelRect>& rects, std::int64_t width,
                                       std::int64_t height) {
  MacroblockMap map(width, height, false);
  for (const auto& r : rects) {
    // The fill below checks no bounds, so the rectangle is clipped to the picture first.
    const MacroblockArea a = macroblocksTouchedBy(platform::clipRect(r, width, height));
    for (int row = a.firstRow; row < a.endRow; ++row)
      std::fill_n(map.flags_.begin() + static_cast<std::ptrdiff_t>(map.index(a.firstColumn, row)),
                  a.endColumn - a.firstColumn, 1);
  }
  return map;
}

bool MacroblockMap::any() const {
  return std::find(flags_.begin(), flags_.end(), 1) != flags_.end();
}

std::size_t MacroblockMap::count() const {
  return static_cast<std::size_t>(std::count(flags_.begin(), flags_.end(), 1));
}

MacroblockMap::Span MacroblockMap::span(int row) const {
  const auto begin = flags_.begin() + static_cast<std::ptrdiff_t>(index(0, row));
  const auto end = begin + columns_;
  const auto first = std::find(begin, end, 1);
  if (first == end) return {};
  // The backward search cannot fail, as `first` is set; base() is then one past the last set flag.
  // Flags 0 1 0 1 0 give [1, 4), the unset one between included.
  const auto last = std::find(std::make_reverse_iterator(end), std::make_reverse_iterator(first), 1);
  return {static_cast<int>(first - begin), static_cast<int>(last.base() - begin)};
}

MacroblockMap MacroblockMap::grown() const {
  MacroblockMap out(*this);
  for (int row = 0; row < rows_; ++row)
    for (int column = 0; column < columns_; ++column) {
      // Read from this map and not from `out`, or flags set here would spread on across the
      // picture.
      if (!changed(column, row)) continue;
      for (int r = std::max(row - 1, 0); r <= std::min(row + 1, rows_ - 1); ++r)
        for (int c = std::max(column - 1, 0); c <= std::min(column + 1, columns_ - 1); ++c) out.flags_[index(c, r)] = 1;
    }
  return out;
}

void MacroblockMap::writeHints(std::vector<std::uint8_t>& hints, std::uint8_t constant) const {
  hints.resize(flags_.size());
  for (std::size_t i = 0; i < flags_.size(); ++i) hints[i] = flags_[i] ? 0 : constant;
}

}  // namespace dovrin::writer
