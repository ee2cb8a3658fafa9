// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

#include "platform/linux/x11/connection.h"
#include "platform/screen.h"

namespace dovrin::platform::x11 {

// One RandR monitor, or the whole screen when the server has no monitors.
struct Monitor {
  std::uint32_t id = 0;  // the monitor's name atom
  std::int32_t x = 0, y = 0;
  std::int32_t width = 0, height = 0;
  bool primary = false;
};

// The monitors in RandR order; never empty.
std::vector<Monitor> queryMonitors(const Connection& c);

// The monitor that is primary, else the first.
const Monitor& mainMonitor(const std::vector<Monitor>& monitors);

// Layers given to windows that are not ordinary.
inline constexpr std::int64_t kLayerDesktop = -1000;
inline constexpr std::int64_t kLayerAbove = 3;
inline constexpr std::int64_t kLayerDock = 20;
inline constexpr std::int64_t kLayerNotification = 23;
inline constexpr std::int64_t kLayerPopup = 101;

// The owning process of each window (0 when none can be found): _NET_WM_PID,
// else the X-Resource client id of the client that created the window.
std::vector<std::int32_t> queryWindowPids(const Connection& c, const std::vector<xcb_window_t>& windows);

// The client window at or below `w` (the one with WM_STATE), or `w` itself.
xcb_window_t findClientWindow(const Connection& c, xcb_window_t w);

// Displays, windows front to back and their applications.
ShareableContent queryContent(const Connection& c, bool excludeDesktopWindows, bool onScreenWindowsOnly);

}  // namespace dovrin::platform::x11
