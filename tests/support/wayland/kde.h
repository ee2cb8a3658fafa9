// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// What the tests do on a headless KDE Plasma desktop (kde-desktop.sh) that
// GNOME does otherwise: keep a screen-sharing consent the way
// xdg-desktop-portal-kde keeps it, find a window's KWin id, and move and
// click the pointer through KWin's fake-input protocol.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dovrin::test::kde {

// xdg-desktop-portal-kde's restore data: a Qt QDataStream of the map
// {outputs: [output ids], windows: [window ids]}.
std::vector<std::uint8_t> restorePayload(const std::vector<std::string>& outputs,
                                         const std::vector<std::string>& windows);

// Puts a kept consent into the portal's permission store (table
// "screencast", any unsandboxed application), as the dialog does when the
// user allows restoring, on the bus named by DBUS_SESSION_BUS_ADDRESS.
// Returns the restore token that names it, or empty with the reason in `why`.
std::string keepConsent(const std::vector<std::uint8_t>& payload, std::string* why);

// KWin's id ("{…}") of the window with this caption, as a KWin script prints
// it into KWin's log; empty with the reason in `why`.
std::string windowId(const std::string& caption, const std::string& kwinLog, std::chrono::milliseconds timeout,
                     std::string* why);

// Pointer input through org_kde_kwin_fake_input, which KWin offers to plain
// clients when started with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1.
class FakePointer {
 public:
  // Null with the reason in `why`.
  static std::unique_ptr<FakePointer> open(std::string* why);
  ~FakePointer();
  FakePointer(const FakePointer&) = delete;
  FakePointer& operator=(const FakePointer&) = delete;

  bool moveTo(double x, double y);
  bool click(double x, double y);

  struct Connection;
  explicit FakePointer(std::unique_ptr<Connection> connection);

 private:
  std::unique_ptr<Connection> connection_;
};

}  // namespace dovrin::test::kde
