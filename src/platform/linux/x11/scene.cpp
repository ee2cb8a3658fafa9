// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/x11/scene.h"

#include <xcb/composite.h>

#include <vector>

#include "platform/linux/x11/content.h"

namespace dovrin::platform::x11 {
namespace {

// How long a top-level window's verdict stands: a window manager's frame
// can get its client a moment after it appears.
constexpr double kVerdictLifetime = 1.0;

}  // namespace

Result<std::unique_ptr<ExcludingScene>> ExcludingScene::create(const Connection& c, PixelRect area,
                                                               std::set<std::int32_t> excludedPids) {
  const auto& ext = c.extensions();
  const std::string purpose = "to capture a display without the windows of some applications";
  // Both extensions are checked before anything on the server is changed: Composite supplies each
  // window's own pixmap and RENDER paints them together.
  if (!ext.composite) return c.missing("the Composite extension (0.2 or later)", purpose);
  if (!ext.render) return c.missing("the RENDER extension (0.11 or later)", purpose);
  std::unique_ptr<ExcludingScene> scene(new ExcludingScene(c, area, std::move(excludedPids)));
  if (auto err = scene->setUp()) return *err;
  return scene;
}

std::optional<Error> ExcludingScene::setUp() {
  xcb_connection_t* c = c_.get();
  auto formats = takeReply(c, xcb_render_query_pict_formats_reply, xcb_render_query_pict_formats(c));
  if (!formats) return Error{"cannot read the RENDER picture formats of the X server at " + c_.displayName()};
  // Maps each visual to its RENDER format. compose needs this for every window, since windows may
  // have visuals other than the root's.
  for (auto s = xcb_render_query_pict_formats_screens_iterator(formats.get()); s.rem; xcb_render_pictscreen_next(&s))
    for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem; xcb_render_pictdepth_next(&d))
      for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem; xcb_render_pictvisual_next(&v))
        formats_[v.data->visual] = v.data->format;
  // The target is painted in this format. paintBackground looks up the same entry without a check,
  // so setUp must not succeed without it.
  const auto rootFormat = formats_.find(c_.screen().root_visual);
  if (rootFormat == formats_.end())
    return Error{"the X server at " + c_.displayName() + " has no RENDER format for its root visual"};

  // Each top-level window then keeps its own pixmap, which is what lets a
  // window be left out and what lies beneath it be shown.
  if (auto err =
          checkRequest(c, xcb_composite_redirect_subwindows_checked(c, c_.root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC)))
    return Error{"cannot redirect the top-level windows of the X server at " + c_.displayName() + " (Composite error " +
                 std::to_string(err->error_code) + ")"};

  target_ = xcb_generate_id(c);
  targetPicture_ = xcb_generate_id(c);
  const auto w = static_cast<std::uint16_t>(area_.width), h = static_cast<std::uint16_t>(area_.height);
  // The pixmap has the root's depth because its picture uses the format of the root visual. The
  // checked requests wait for the server, so a failure shows here and not in a later frame.
  if (checkRequest(c, xcb_create_pixmap_checked(c, c_.screen().root_depth, target_, c_.root(), w, h)) ||
      checkRequest(c, xcb_render_create_picture_checked(c, targetPicture_, target_, rootFormat->second, 0, nullptr)))
    return Error{"cannot create a " + std::to_string(w) + "x" + std::to_string(h) + " picture on the X server at " +
                 c_.displayName()};
  return std::nullopt;
}

ExcludingScene::~ExcludingScene() {
  // When the connection breaks, the server itself drops the client's pixmaps and redirection, so
  // there is nothing left to send.
  if (c_.failure()) return;
  if (targetPicture_) xcb_render_free_picture(c_.get(), targetPicture_);
  if (target_) xcb_free_pixmap(c_.get(), target_);
  // The mode must be the one setUp used for the redirection to be undone.
  xcb_composite_unredirect_subwindows(c_.get(), c_.root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  // Sends the queued requests now, as no later call here would push them out.
  xcb_flush(c_.get());
}

// A fresh verdict saves several round trips per window and frame. One made at now = 10.0 still
// stands at 10.9 and is looked up again at 11.0.
bool ExcludingScene::isExcluded(xcb_window_t topLevel, double now) {
  auto it = verdicts_.find(topLevel);
  if (it != verdicts_.end() && now - it->second.checkedAt < kVerdictLifetime) return it->second.excluded;
  // The pid is sought on the client, because the top-level window may be a frame that belongs to
  // the window manager.
  const xcb_window_t client = findClientWindow(c_, topLevel);
  const std::int32_t pid = queryWindowPids(c_, {client}).front();
  // A window whose process is unknown has pid 0 and counts as not excluded, so it is painted.
  const bool excluded = pid > 0 && excludedPids_.count(pid) > 0;
  verdicts_[topLevel] = {excluded, now};
  return excluded;
}

void ExcludingScene::paintBackground() {
  xcb_connection_t* c = c_.get();
  const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(area_.width), static_cast<std::uint16_t>(area_.height)};
  // Opaque black covers the previous frame first. It is what remains when there is no usable
  // wallpaper.
  xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, targetPicture_, {0, 0, 0, 0xFFFF}, 1, &all);
  auto prop = takeReply(c, xcb_get_property_reply,
                        xcb_get_property(c, 0, c_.root(), c_.atoms().rootPixmap, XCB_ATOM_PIXMAP, 0, 1));
  if (!prop || prop->format != 32 || xcb_get_property_value_length(prop.get()) < 4) return;
  const auto wallpaper = *static_cast<const xcb_pixmap_t*>(xcb_get_property_value(prop.get()));
  const xcb_render_picture_t picture = xcb_generate_id(c);
  // The property can name a pixmap that no longer exists, so creation is checked; on failure the
  // background stays black.
  if (checkRequest(
          c, xcb_render_create_picture_checked(c, picture, wallpaper, formats_[c_.screen().root_visual], 0, nullptr)))
    return;
  // The wallpaper starts at the root's origin while the target starts at the area's. For an area
  // at x = 1920, column 1920 of the wallpaper lands in column 0.
  xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, picture, XCB_NONE, targetPicture_, static_cast<std::int16_t>(area_.x),
                       static_cast<std::int16_t>(area_.y), 0, 0, 0, 0, all.width, all.height);
  xcb_render_free_picture(c, picture);
}

// Repaints the whole target from the background up and returns the same pixmap every time, so the
// next call overwrites the picture. If the window tree cannot be read, only the background is
// painted.
xcb_drawable_t ExcludingScene::compose(double now) {
  xcb_connection_t* c = c_.get();
  auto tree = takeReply(c, xcb_query_tree_reply, xcb_query_tree(c, c_.root()));
  std::vector<xcb_window_t> children;
  if (tree) {
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    children.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
  }
  // The questions for all windows go out together, so the loop below does not wait a round trip
  // for each.
  std::vector<xcb_get_window_attributes_cookie_t> attrCookies;
  std::vector<xcb_get_geometry_cookie_t> geomCookies;
  for (auto w : children) {
    attrCookies.push_back(xcb_get_window_attributes(c, w));
    geomCookies.push_back(xcb_get_geometry(c, w));
  }
  paintBackground();
  std::map<xcb_window_t, Verdict> seen;
  for (std::size_t i = 0; i < children.size(); ++i) {  // bottom to top
    auto attrs = takeReply(c, xcb_get_window_attributes_reply, attrCookies[i]);
    auto geom = takeReply(c, xcb_get_geometry_reply, geomCookies[i]);
    if (!attrs || !geom || attrs->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT || attrs->map_state != XCB_MAP_STATE_VIEWABLE)
      continue;
    // The geometry's position is the outer corner of the border and its size leaves the border
    // out. A window 100 wide with a border of 2 covers 104, which is also the size of its
    // Composite pixmap.
    const PixelRect outer{geom->x, geom->y, geom->width + 2 * geom->border_width,
                          geom->height + 2 * geom->border_width};
    // Comes before isExcluded so that windows outside the area cost no lookup.
    if (intersection(outer, area_).empty()) continue;
    const bool excluded = isExcluded(children[i], now);
    // Recorded before the excluded ones are skipped, so that their verdicts are kept for the next
    // frame too. isExcluded has just made sure the entry exists.
    seen[children[i]] = verdicts_[children[i]];
    if (excluded) continue;
    const auto format = formats_.find(attrs->visual);
    if (format == formats_.end()) continue;
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    const xcb_render_picture_t picture = xcb_generate_id(c);
    // Unchecked: a window that vanished meanwhile only leaves an error event behind.
    xcb_composite_name_window_pixmap(c, children[i], pixmap);
    xcb_render_create_picture(c, picture, pixmap, format->second, 0, nullptr);
    // Windows of depth 32 carry alpha and are blended over what lies beneath; the others replace
    // it.
    const std::uint8_t op = geom->depth == 32 ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC;
    // The destination is relative to the area: a window at x = 1900 in an area at 1920 goes to
    // -20, and the server clips what falls outside.
    xcb_render_composite(c, op, picture, XCB_NONE, targetPicture_, 0, 0, 0, 0,
                         static_cast<std::int16_t>(outer.x - area_.x), static_cast<std::int16_t>(outer.y - area_.y),
                         static_cast<std::uint16_t>(outer.width), static_cast<std::uint16_t>(outer.height));
    // The server handles requests in order, so the painting is done before these are freed.
    xcb_render_free_picture(c, picture);
    xcb_free_pixmap(c, pixmap);
  }
  // Windows that were unmapped or outside the area lose their verdict as well and are looked up
  // anew when they return.
  verdicts_ = std::move(seen);  // forget windows that are gone
  return target_;
}

}  // namespace dovrin::platform::x11
