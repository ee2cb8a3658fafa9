// SPDX-License-Identifier: GPL-2.0-or-later
// Shows the monotonic clock as blocks in the top left corner of the X screen,
// so that a recording can be read back for when each of its frames was taken.
// Row 0 holds kBits bits of the clock in milliseconds, most significant first,
// a white block for 1; row 1 holds the same bits inverted, so that a reader can
// tell a clean picture from a damaged one.
// Drawn every few milliseconds by default; a longer period makes a desktop
// clock that ticks (1000: once a second).
// Usage: clock-code [block] [period-ms]   (runs until killed)
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kBits = 24;

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

std::uint32_t clockMilliseconds() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) &
         ((1u << kBits) - 1);
}

}  // namespace

int main(int argc, char** argv) {
  const int block = argc > 1 ? std::atoi(argv[1]) : 32;
  const int period = argc > 2 ? std::atoi(argv[2]) : 4;
  if (block <= 0 || period <= 0) {
    std::fputs("usage: clock-code [block] [period-ms]\n", stderr);
    return 64;
  }
  std::unique_ptr<xcb_connection_t, Disconnect> c(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(c.get())) {
    std::fputs("clock-code: cannot open the X display\n", stderr);
    return 1;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
  const auto w = static_cast<std::uint16_t>(kBits * block), h = static_cast<std::uint16_t>(2 * block);

  const xcb_window_t win = xcb_generate_id(c.get());
  const std::uint32_t attrs[] = {1};  // override-redirect: placed as asked, above ordinary windows
  xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, attrs);
  xcb_map_window(c.get(), win);
  // Drawn off screen, then copied in one request: a capture never sees half a code.
  const xcb_pixmap_t canvas = xcb_generate_id(c.get());
  xcb_create_pixmap(c.get(), screen->root_depth, canvas, win, w, h);
  xcb_gcontext_t black = xcb_generate_id(c.get()), white = xcb_generate_id(c.get());
  const std::uint32_t blackFg[] = {0x000000}, whiteFg[] = {0xffffff};
  xcb_create_gc(c.get(), black, canvas, XCB_GC_FOREGROUND, blackFg);
  xcb_create_gc(c.get(), white, canvas, XCB_GC_FOREGROUND, whiteFg);

  std::vector<xcb_rectangle_t> ones;
  for (;;) {
    const std::uint32_t now = clockMilliseconds();
    ones.clear();
    for (int i = 0; i < kBits; ++i) {
      const bool bit = (now >> (kBits - 1 - i)) & 1u;
      ones.push_back(xcb_rectangle_t{static_cast<std::int16_t>(i * block), static_cast<std::int16_t>(bit ? 0 : block),
                                     static_cast<std::uint16_t>(block), static_cast<std::uint16_t>(block)});
    }
    const xcb_rectangle_t all{0, 0, w, h};
    xcb_poly_fill_rectangle(c.get(), canvas, black, 1, &all);
    xcb_poly_fill_rectangle(c.get(), canvas, white, static_cast<std::uint32_t>(ones.size()), ones.data());
    const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c.get(), win, XCB_CONFIG_WINDOW_STACK_MODE, above);
    xcb_copy_area(c.get(), canvas, win, black, 0, 0, 0, 0, w, h);
    // A round trip, so that pictures do not queue up in the server behind a slow reader.
    free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    if (xcb_connection_has_error(c.get())) return 0;  // the server went away
    std::this_thread::sleep_for(std::chrono::milliseconds(period));
  }
}
