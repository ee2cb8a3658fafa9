// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/x11/content.h"

#include <xcb/randr.h>
#include <xcb/res.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/linux/x11/text.h"
#include "platform/utf8.h"

namespace dovrin::platform::x11 {
namespace {

using PropertyReply = Reply<xcb_get_property_reply_t>;

// The limit counts 32-bit units, so a read returns at most 65536 × 4 = 262144 bytes; a longer
// property is cut there.
constexpr std::uint32_t kMaxPropertyWords = 1u << 16;
// IconicState in ICCCM, the first word of WM_STATE for a minimised window.
constexpr std::uint32_t kWmStateIconic = 3;

// Only sends the request; takeProperty waits for the answer, so callers can send many before they
// block on the first. Any type is accepted because titleOf and classOf choose the decoding by the
// type that comes back.
xcb_get_property_cookie_t askProperty(const Connection& c, xcb_window_t w, xcb_atom_t property) {
  return xcb_get_property(c.get(), 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxPropertyWords);
}

PropertyReply takeProperty(const Connection& c, xcb_get_property_cookie_t cookie) {
  return takeReply(c.get(), xcb_get_property_reply, cookie);
}

// The view points into the reply and is valid only as long as the reply lives. A failed read, a
// missing property or one that is not made of bytes gives an empty view.
std::string_view propertyBytes(const PropertyReply& p) {
  if (!p || p->format != 8) return {};
  return {static_cast<const char*>(xcb_get_property_value(p.get())),
          static_cast<std::size_t>(xcb_get_property_value_length(p.get()))};
}

// The words are copied, so the result outlives the reply and callers may pass a temporary. The
// server reports the length in bytes, hence the division: 12 bytes give three words.
std::vector<std::uint32_t> propertyWords(const PropertyReply& p) {
  if (!p || p->format != 32) return {};
  const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(p.get()));
  return {v, v + xcb_get_property_value_length(p.get()) / 4};
}

// The X server lists children bottom to top, which stackedClients relies on when it walks them
// backwards.
std::vector<xcb_window_t> rootChildren(const Connection& c) {
  auto tree = takeReply(c.get(), xcb_query_tree_reply, xcb_query_tree(c.get(), c.root()));
  if (!tree) return {};
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  return {kids, kids + xcb_query_tree_children_length(tree.get())};
}

// Sends every request before it reads the first reply, so a long list costs about one round trip
// instead of one per window. Entry i belongs to ws[i] and is null when the request failed, for
// example because the window is gone.
std::vector<Reply<xcb_get_window_attributes_reply_t>> attributesOf(const Connection& c,
                                                                   const std::vector<xcb_window_t>& ws) {
  std::vector<xcb_get_window_attributes_cookie_t> cookies;
  cookies.reserve(ws.size());
  for (auto w : ws) cookies.push_back(xcb_get_window_attributes(c.get(), w));
  std::vector<Reply<xcb_get_window_attributes_reply_t>> out;
  out.reserve(ws.size());
  for (auto ck : cookies) out.push_back(takeReply(c.get(), xcb_get_window_attributes_reply, ck));
  return out;
}

// Whether an EWMH window manager runs now: one that died leaves its root
// properties behind, but its check window no longer names itself.
bool windowManagerRunning(const Connection& c) {
  const auto onRoot = propertyWords(takeProperty(c, askProperty(c, c.root(), c.atoms().netSupportingWmCheck)));
  if (onRoot.empty()) return false;
  // If the check window was destroyed the request fails, the word list is empty and the answer is
  // no.
  const auto onCheck = propertyWords(takeProperty(c, askProperty(c, onRoot[0], c.atoms().netSupportingWmCheck)));
  return !onCheck.empty() && onCheck[0] == onRoot[0];
}

// Top-level client windows, topmost first.
std::vector<xcb_window_t> stackedClients(const Connection& c) {
  // Stays empty without a running window manager, so that a stale client list is not believed;
  // every mapped input-output child of the root is then taken instead.
  std::vector<std::uint32_t> managed;
  if (windowManagerRunning(c))
    managed = propertyWords(takeProperty(c, askProperty(c, c.root(), c.atoms().netClientListStacking)));
  const auto children = rootChildren(c);
  const auto attrs = attributesOf(c, children);
  std::vector<xcb_window_t> out;
  // Popups bypass the window manager and sit above what it stacks.
  for (std::size_t i = children.size(); i-- > 0;) {
    const auto& a = attrs[i];
    // Input-only windows have no picture, and unmapped ones are not shown.
    if (!a || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT || a->map_state == XCB_MAP_STATE_UNMAPPED) continue;
    // With a client list, a child that is not override-redirect is left to that list. Adding it
    // here would list a managed window twice, or its frame beside it.
    if (!managed.empty() && !a->override_redirect) continue;
    out.push_back(children[i]);
  }
  // _NET_CLIENT_LIST_STACKING runs bottom to top, so it is read in reverse to keep the result
  // topmost first.
  for (auto it = managed.rbegin(); it != managed.rend(); ++it) out.push_back(*it);
  return out;
}

// Any of these replies may be null if the window vanished. The property helpers treat null as an
// empty value, and queryContent drops a window that lacks one of the last three.
struct WindowFacts {
  PropertyReply netName, name, wmClass, type, netState, wmState;
  Reply<xcb_get_window_attributes_reply_t> attributes;
  Reply<xcb_get_geometry_reply_t> geometry;
  // Where the window's (0, 0) lies on the root. The x and y in the geometry are relative to the
  // parent, which may be a frame, so they cannot be used for the position on screen.
  Reply<xcb_translate_coordinates_reply_t> origin;
};

// Asks nine questions per window and sends them all before reading any answer: 50 windows mean 450
// requests but only about one wait. Entry i of the result describes ws[i].
std::vector<WindowFacts> factsOf(const Connection& c, const std::vector<xcb_window_t>& ws) {
  struct Cookies {
    xcb_get_property_cookie_t netName, name, wmClass, type, netState, wmState;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
  };
  const auto& a = c.atoms();
  std::vector<Cookies> cookies;
  cookies.reserve(ws.size());
  for (auto w : ws)
    cookies.push_back({askProperty(c, w, a.netWmName), askProperty(c, w, XCB_ATOM_WM_NAME),
                       askProperty(c, w, XCB_ATOM_WM_CLASS), askProperty(c, w, a.netWmWindowType),
                       askProperty(c, w, a.netWmState), askProperty(c, w, a.wmState),
                       xcb_get_window_attributes(c.get(), w), xcb_get_geometry(c.get(), w),
                       xcb_translate_coordinates(c.get(), w, c.root(), 0, 0)});
  std::vector<WindowFacts> out;
  out.reserve(ws.size());
  // Every cookie is redeemed, even for a window that is gone, because xcb holds on to a reply that
  // nobody collects.
  for (const auto& k : cookies) {
    WindowFacts f;
    f.netName = takeProperty(c, k.netName);
    f.name = takeProperty(c, k.name);
    f.wmClass = takeProperty(c, k.wmClass);
    f.type = takeProperty(c, k.type);
    f.netState = takeProperty(c, k.netState);
    f.wmState = takeProperty(c, k.wmState);
    f.attributes = takeReply(c.get(), xcb_get_window_attributes_reply, k.attributes);
    f.geometry = takeReply(c.get(), xcb_get_geometry_reply, k.geometry);
    f.origin = takeReply(c.get(), xcb_translate_coordinates_reply, k.origin);
    out.push_back(std::move(f));
  }
  return out;
}

// Prefers _NET_WM_NAME, then falls back to WM_NAME decoded by its type. None means that neither
// could be used; a title that is set but empty comes back as an empty string.
std::optional<std::string> titleOf(const Connection& c, const WindowFacts& f) {
  if (f.netName && f.netName->type == c.atoms().utf8String) return sanitizedUtf8(propertyBytes(f.netName));
  if (f.name && f.name->format == 8) {
    if (f.name->type == XCB_ATOM_STRING) return latin1ToUtf8(propertyBytes(f.name));
    return sanitizedUtf8(propertyBytes(f.name));  // COMPOUND_TEXT and others: keep what is readable
  }
  return std::nullopt;
}

// The class part of WM_CLASS ("instance\0class\0"). Of type STRING it is
// Latin-1, as WM_NAME is; other types keep what reads as UTF-8.
std::string classOf(const WindowFacts& f) {
  const auto bytes = propertyBytes(f.wmClass);
  // For "xterm\0XTerm\0" the split is at 5, the rest is "XTerm\0" and the second search cuts it to
  // "XTerm". A missing final zero is tolerated, but without the first one there is no class part.
  const auto split = bytes.find('\0');
  if (split == std::string_view::npos) return {};
  auto rest = bytes.substr(split + 1);
  if (const auto end = rest.find('\0'); end != std::string_view::npos) rest = rest.substr(0, end);
  // The reply cannot be null here: a null one has no bytes, so the search for the first zero
  // already returned.
  return f.wmClass->type == XCB_ATOM_STRING ? latin1ToUtf8(rest) : sanitizedUtf8(rest);
}

// Linux keeps this name to 15 bytes, so long program names come back cut. If the process has ended
// the file does not open and the name stays empty.
std::string processName(std::int32_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return sanitizedUtf8(name);
}

// The test for XCB_ATOM_NONE keeps an atom that was never interned from matching a zero word in
// the list.
bool hasAtom(const PropertyReply& p, xcb_atom_t atom) {
  const auto words = propertyWords(p);
  return atom != XCB_ATOM_NONE && std::find(words.begin(), words.end(), atom) != words.end();
}

// The first match wins, so the order matters: an override-redirect dock gets 20 and not 101, while
// an override-redirect notification gets 101 and not 23. Ordinary windows get 0.
std::int64_t layerOf(const Connection& c, const WindowFacts& f) {
  const auto& a = c.atoms();
  if (hasAtom(f.type, a.typeDesktop)) return kLayerDesktop;
  if (hasAtom(f.type, a.typeDock)) return kLayerDock;
  if (f.attributes && f.attributes->override_redirect) return kLayerPopup;
  if (hasAtom(f.type, a.typeDropdownMenu) || hasAtom(f.type, a.typePopupMenu) || hasAtom(f.type, a.typeTooltip))
    return kLayerPopup;
  if (hasAtom(f.type, a.typeNotification)) return kLayerNotification;
  if (hasAtom(f.netState, a.netWmStateAbove)) return kLayerAbove;
  return 0;
}

bool onScreen(const Connection& c, const WindowFacts& f) {
  // Viewable means that the window and all its ancestors are mapped, so a client inside an
  // unmapped frame fails here.
  if (!f.attributes || f.attributes->map_state != XCB_MAP_STATE_VIEWABLE) return false;
  if (hasAtom(f.netState, c.atoms().netWmStateHidden)) return false;
  const auto state = propertyWords(f.wmState);
  // A window without WM_STATE counts as shown, since popups that bypass the window manager usually
  // have none.
  return state.empty() || state[0] != kWmStateIconic;
}

}  // namespace

std::vector<Monitor> queryMonitors(const Connection& c) {
  std::vector<Monitor> out;
  if (c.extensions().randrMonitors) {
    // The last argument asks for active monitors only. A failed reply leaves the list empty and
    // leads to the fallback below.
    if (auto r = takeReply(c.get(), xcb_randr_get_monitors_reply, xcb_randr_get_monitors(c.get(), c.root(), 1))) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it))
        out.push_back({it.data->name, it.data->x, it.data->y, it.data->width, it.data->height, it.data->primary != 0});
    }
  }
  if (out.empty()) {
    // Without monitors the screen is the one display, named by its root window.
    const auto& s = c.screen();
    out.push_back({s.root, 0, 0, s.width_in_pixels, s.height_in_pixels, true});
  }
  return out;
}

const Monitor& mainMonitor(const std::vector<Monitor>& monitors) {
  for (const auto& m : monitors)
    if (m.primary) return m;
  // Needs at least one monitor, which the fallback in queryMonitors provides. The result refers
  // into the caller's vector and must not outlive it.
  return monitors.front();
}

// Works in two passes: the property of every window first, then one query to the server for each
// window still without a pid. Entry i of the result belongs to windows[i] throughout.
std::vector<std::int32_t> queryWindowPids(const Connection& c, const std::vector<xcb_window_t>& windows) {
  std::vector<xcb_get_property_cookie_t> cookies;
  cookies.reserve(windows.size());
  for (auto w : windows)
    cookies.push_back(xcb_get_property(c.get(), 0, w, c.atoms().netWmPid, XCB_ATOM_CARDINAL, 0, 1));
  std::vector<std::int32_t> pids(windows.size(), 0);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto words = propertyWords(takeProperty(c, cookies[i]));
    // A value above 2147483647 turns negative, for instance 0xFFFFFFFF becomes -1. Both the second
    // pass and queryContent test for pid > 0, so such a value counts as unknown.
    if (!words.empty()) pids[i] = static_cast<std::int32_t>(words[0]);
  }
  if (!c.extensions().res) return pids;
  // Clients that do not say who they are (xeyes, for one) are asked of the server.
  std::vector<std::pair<std::size_t, xcb_res_query_client_ids_cookie_t>> asked;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (pids[i] > 0) continue;
    xcb_res_client_id_spec_t wanted{windows[i], XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    asked.emplace_back(i, xcb_res_query_client_ids(c.get(), 1, &wanted));
  }
  for (const auto& [i, cookie] : asked) {
    auto r = takeReply(c.get(), xcb_res_query_client_ids_reply, cookie);
    if (!r) continue;
    for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem; xcb_res_client_id_value_next(&it)) {
      // Only the pid was asked for, so every value that carries a number is it.
      if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
      pids[i] = static_cast<std::int32_t>(*xcb_res_client_id_value_value(it.data));
    }
  }
  return pids;
}

xcb_window_t findClientWindow(const Connection& c, xcb_window_t w) {
  // Breadth first, a few levels deep: window managers put the client inside one or two frames.
  std::vector<xcb_window_t> level{w};
  // Depth 0 tests `w` itself, depth 1 its children and depth 2 its grandchildren; a client nested
  // deeper is not found and `w` is returned.
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<xcb_get_property_cookie_t> cookies;
    // Asks for zero words because the type alone answers the question: it is None when the
    // property does not exist.
    for (auto x : level) cookies.push_back(xcb_get_property(c.get(), 0, x, c.atoms().wmState, c.atoms().wmState, 0, 0));
    std::optional<xcb_window_t> found;
    for (std::size_t i = 0; i < level.size(); ++i) {
      // The loop goes on after a match so that each remaining reply is still collected. The first
      // match in the level is kept.
      auto p = takeProperty(c, cookies[i]);
      if (!found && p && p->type == c.atoms().wmState) found = level[i];
    }
    if (found) return *found;
    std::vector<xcb_query_tree_cookie_t> trees;
    for (auto x : level) trees.push_back(xcb_query_tree(c.get(), x));
    std::vector<xcb_window_t> next;
    for (auto t : trees) {
      auto tree = takeReply(c.get(), xcb_query_tree_reply, t);
      if (!tree) continue;
      const xcb_window_t* kids = xcb_query_tree_children(tree.get());
      next.insert(next.end(), kids, kids + xcb_query_tree_children_length(tree.get()));
    }
    level = std::move(next);
  }
  return w;
}

ShareableContent queryContent(const Connection& c, bool excludeDesktopWindows, bool onScreenWindowsOnly) {
  ShareableContent content;
  for (const auto& m : queryMonitors(c)) content.displays.push_back({m.id, m.width, m.height});

  // The windows, facts and pids run in parallel: index i means the same window in all three.
  const auto windows = stackedClients(c);
  const auto facts = factsOf(c, windows);
  const auto pids = queryWindowPids(c, windows);

  std::map<std::int32_t, std::shared_ptr<RunningApplication>> apps;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const WindowFacts& f = facts[i];
    if (!f.attributes || !f.geometry || !f.origin) continue;  // gone while we looked
    if (excludeDesktopWindows && hasAtom(f.type, c.atoms().typeDesktop)) continue;
    Window w;
    w.windowID = windows[i];
    // Position and size are those of the window's inside, without its X border.
    w.frame = {double(f.origin->dst_x), double(f.origin->dst_y), double(f.geometry->width), double(f.geometry->height)};
    w.windowLayer = layerOf(c, f);
    w.isOnScreen = onScreen(c, f);
    // Filtering comes before the application is looked up, so an application whose windows are all
    // filtered out is not listed.
    if (onScreenWindowsOnly && !w.isOnScreen) continue;
    w.title = titleOf(c, f);
    if (const std::int32_t pid = pids[i]; pid > 0) {
      // Creates a null entry for a new pid. Later windows of that process find the same object, so
      // three windows of one pid share one application.
      auto& app = apps[pid];
      if (!app) {
        app = std::make_shared<RunningApplication>();
        app->processID = pid;
        content.applications.push_back(app);
      }
      // The topmost window with a usable WM_CLASS names the application; the later ones do not
      // change it.
      if (app->applicationName.empty()) app->applicationName = classOf(f);
      w.owningApplication = app;
    }
    content.windows.push_back(std::move(w));
  }
  // Runs after all windows, as a lower one may still supply a class name. The applications and
  // windows lists share these objects, so a name set here shows in both.
  for (auto& [pid, app] : apps)
    if (app->applicationName.empty()) app->applicationName = processName(pid);
  return content;
}

}  // namespace dovrin::platform::x11
