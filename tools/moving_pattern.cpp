// SPDX-License-Identifier: GPL-2.0-or-later
// Fills the X screen with a checkerboard whose colours shift every frame, so
// that every pixel changes: moving content for demos and benchmarks.
// Usage: moving-pattern [fps] [cell]   (runs until killed)
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Lets unique_ptr close the connection on each return from main; the server then frees the window
// and the graphics contexts, so nothing destroys them one by one.
struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

constexpr int kColours = 8;

std::uint32_t colour(int i) {
  static const std::uint32_t palette[kColours] = {0xd03030, 0x30d030, 0x3030d0, 0xd0d030,
                                                  0x30d0d0, 0xd030d0, 0xf0f0f0, 0x202020};
  return palette[((i % kColours) + kColours) % kColours];
}

}  // namespace

int main(int argc, char** argv) {
  const int fps = argc > 1 ? std::atoi(argv[1]) : 30;
  const int cell = argc > 2 ? std::atoi(argv[2]) : 40;
  // atoi gives 0 for text that is not a number, so that ends here too. Both values are divisors
  // further down and must not be zero.
  if (fps <= 0 || cell <= 0) {
    std::fputs("usage: moving-pattern [fps] [cell]\n", stderr);
    return 64;
  }
  // xcb_connect reports failure through an error state, not a null pointer, and even a failed
  // connection has to be disconnected.
  std::unique_ptr<xcb_connection_t, Disconnect> c(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(c.get())) {
    std::fputs("moving-pattern: cannot open the X display\n", stderr);
    return 1;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
  const int w = screen->width_in_pixels, h = screen->height_in_pixels;

  const xcb_window_t win = xcb_generate_id(c.get());
  const std::uint32_t attrs[] = {1};  // override-redirect: no window manager decoration
  xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, attrs);
  xcb_map_window(c.get(), win);
  std::vector<xcb_gcontext_t> gcs(kColours);
  for (int i = 0; i < kColours; ++i) {
    gcs[i] = xcb_generate_id(c.get());
    const std::uint32_t fg[] = {colour(i)};
    xcb_create_gc(c.get(), gcs[i], win, XCB_GC_FOREGROUND, fg);
  }

  // Integer division: 30 fps gives 33333 microseconds.
  const auto period = std::chrono::microseconds(1000000 / fps);
  auto next = std::chrono::steady_clock::now();
  std::vector<std::vector<xcb_rectangle_t>> byColour(kColours);
  for (long frame = 0;; ++frame) {
    for (auto& v : byColour) v.clear();
    const int shift = static_cast<int>(frame % cell);
    // Starting one cell outside the top and left edges covers the strip that the shift, at most
    // cell - 1 pixels, would leave bare.
    for (int y = -cell; y < h; y += cell)
      for (int x = -cell; x < w; x += cell) {
        // At frame 0 the corner cell at (-cell, -cell) gives k = -2, which the next line wraps to
        // 6.
        const int k = (x / cell + y / cell + static_cast<int>(frame / 2)) % kColours;
        byColour[(k + kColours) % kColours].push_back(
            xcb_rectangle_t{static_cast<std::int16_t>(x + shift), static_cast<std::int16_t>(y + shift / 2),
                            static_cast<std::uint16_t>(cell), static_cast<std::uint16_t>(cell)});
      }
    // One request per colour, since a graphics context holds a single foreground.
    for (int i = 0; i < kColours; ++i)
      if (!byColour[i].empty())
        xcb_poly_fill_rectangle(c.get(), win, gcs[i], static_cast<std::uint32_t>(byColour[i].size()),
                                byColour[i].data());
    if (xcb_flush(c.get()) <= 0 || xcb_connection_has_error(c.get())) return 0;  // the server went away
    // Advancing a fixed deadline keeps drawing time from adding to the period; after a late frame
    // the sleep returns at once until the schedule is met again.
    next += period;
    std::this_thread::sleep_until(next);
  }
}
