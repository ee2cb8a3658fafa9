// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <xcb/render.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "platform/error.h"
#include "platform/linux/x11/connection.h"
#include "platform/pixel_rect.h"

namespace dovrin::platform::x11 {

// Paints an area of the screen, on the server, as it would look without the
// windows of some processes: the remaining top-level windows are drawn from
// their Composite pixmaps, bottom to top, over the wallpaper (or black).
class ExcludingScene {
 public:
  static Result<std::unique_ptr<ExcludingScene>> create(const Connection& c, PixelRect area,
                                                        std::set<std::int32_t> excludedPids);
  ~ExcludingScene();
  ExcludingScene(const ExcludingScene&) = delete;
  ExcludingScene& operator=(const ExcludingScene&) = delete;

  // Draws the area; the pixmap to read it from. `now` (seconds) ages the
  // cache of which windows are excluded.
  xcb_drawable_t compose(double now);

 private:
  ExcludingScene(const Connection& c, PixelRect area, std::set<std::int32_t> excludedPids)
      : c_(c), area_(area), excludedPids_(std::move(excludedPids)) {}
  std::optional<Error> setUp();
  bool isExcluded(xcb_window_t topLevel, double now);
  void paintBackground();

  const Connection& c_;
  PixelRect area_;
  std::set<std::int32_t> excludedPids_;
  std::map<xcb_visualid_t, xcb_render_pictformat_t> formats_;
  xcb_pixmap_t target_ = 0;
  xcb_render_picture_t targetPicture_ = 0;
  struct Verdict {
    bool excluded;
    double checkedAt;
  };
  std::map<xcb_window_t, Verdict> verdicts_;
};

}  // namespace dovrin::platform::x11
