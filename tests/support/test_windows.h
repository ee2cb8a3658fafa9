// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovrin::test {

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XReply = std::unique_ptr<T, FreeReply>;

// What a test window looks like and says about itself.
struct WindowSpec {
  int x = 0, y = 0, width = 200, height = 150;
  std::optional<std::string> netWmName;   // _NET_WM_NAME, bytes as given
  std::optional<std::string> wmName;      // WM_NAME of type STRING (Latin-1 bytes)
  std::optional<std::uint32_t> pid;       // _NET_WM_PID
  std::optional<std::string> wmClass;     // class part of WM_CLASS
  std::optional<std::string> windowType;  // e.g. "_NET_WM_WINDOW_TYPE_DOCK"
  std::uint32_t color = 0x808080;         // 0xRRGGBB background
  // When set, the background is this pattern (0xRRGGBB at window-local x, y).
  std::function<std::uint32_t(int, int)> pattern;
  bool overrideRedirect = false;

  static WindowSpec at(int x, int y, int width, int height) {
    WindowSpec s;
    s.x = x, s.y = y, s.width = width, s.height = height;
    return s;
  }
  WindowSpec& withNetWmName(std::string v) {
    netWmName = std::move(v);
    return *this;
  }
  WindowSpec& withWmName(std::string v) {
    wmName = std::move(v);
    return *this;
  }
  WindowSpec& withPid(std::uint32_t v) {
    pid = v;
    return *this;
  }
  WindowSpec& withWmClass(std::string v) {
    wmClass = std::move(v);
    return *this;
  }
  WindowSpec& withWindowType(std::string v) {
    windowType = std::move(v);
    return *this;
  }
  WindowSpec& withColor(std::uint32_t v) {
    color = v;
    return *this;
  }
  WindowSpec& withPattern(std::function<std::uint32_t(int, int)> v) {
    pattern = std::move(v);
    return *this;
  }
  WindowSpec& withOverrideRedirect(bool v) {
    overrideRedirect = v;
    return *this;
  }
};

// A pattern whose pixels all differ from their neighbours, for exact checks.
std::uint32_t testPattern(int x, int y);

struct MonitorSpec {
  std::string name;
  int x, y, width, height;
  bool primary = false;
};

// A client connection of its own to the display named by DISPLAY, making
// and changing test windows. The server paints their backgrounds, so no
// event loop is needed. Everything it made goes with the connection.
class TestDisplay {
 public:
  static std::unique_ptr<TestDisplay> connect();
  ~TestDisplay();

  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return screen_->root; }
  xcb_atom_t atom(const std::string& name);

  xcb_window_t createWindow(const WindowSpec& look);  // not yet mapped
  // Maps and waits (up to 5 s) until it is viewable, also under a window manager.
  bool map(xcb_window_t w);
  bool unmap(xcb_window_t w);
  // Iconifies through the window manager (WM_CHANGE_STATE), or unmaps without one.
  bool minimise(xcb_window_t w);
  void raise(xcb_window_t w);
  void moveResize(xcb_window_t w, int x, int y, int width, int height);
  void setColor(xcb_window_t w, std::uint32_t rgb);  // and repaints it
  void destroy(xcb_window_t w);
  // Ends the client that made `w`, as xkill does.
  void killClient(xcb_window_t w);
  void warpPointer(int x, int y);
  // Defines RandR monitors, as `xrandr --setmonitor` does, and waits for them.
  bool setMonitors(const std::vector<MonitorSpec>& monitors);
  // Waits until every request so far has been handled.
  void sync();
  // Polls `condition` until it holds or `seconds` pass.
  static bool waitUntil(const std::function<bool()>& condition, double seconds = 5.0);
  bool viewable(xcb_window_t w);

 private:
  TestDisplay(xcb_connection_t* c, const xcb_screen_t* s) : c_(c), screen_(s) {}
  void setProperty(xcb_window_t w, const std::string& name, xcb_atom_t type, int format, const void* data,
                   std::uint32_t count);
  xcb_connection_t* c_;
  const xcb_screen_t* screen_;
  std::vector<xcb_pixmap_t> pixmaps_;
};

}  // namespace dovrin::test
