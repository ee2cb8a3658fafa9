// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The picture the virtual camera draws and the tests look for: eight colour
// bars over the top three quarters, and the frame counter as sixteen black or
// white blocks, most significant first, along the bottom quarter. Flat areas
// survive YUV, JPEG and scaling, so the centres can be checked in any format.

#include <cstdint>

namespace dovrin::test::pattern {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

inline constexpr int kBars = 8;
inline constexpr int kCounterBits = 16;

inline Rgb barColour(int bar) {
  constexpr Rgb bars[kBars] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                               {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  return bars[bar];
}

inline bool inBars(int y, int h) {
  return y < h * 3 / 4;
}

inline Rgb colourAt(int x, int y, int w, int h, std::uint32_t counter) {
  if (inBars(y, h)) return barColour(x * kBars / w);
  const int bit = x * kCounterBits / w;
  const bool set = (counter >> (kCounterBits - 1 - bit)) & 1;
  return set ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
}

// Where to look in a w × h picture: the centre of a bar, of a counter block.
inline int barX(int bar, int w) {
  return w * (2 * bar + 1) / (2 * kBars);
}
inline int barY(int h) {
  return h * 3 / 8;
}
inline int bitX(int bit, int w) {
  return w * (2 * bit + 1) / (2 * kCounterBits);
}
inline int bitY(int h) {
  return h * 7 / 8;
}

}  // namespace dovrin::test::pattern
