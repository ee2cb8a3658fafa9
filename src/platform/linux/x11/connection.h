// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/linux/x11/xcb_handles.h"

namespace dovrin::platform::x11 {

// What the server offers, probed once per connection.
struct Extensions {
  bool shm = false;            // MIT-SHM 1.2 (segments passed as file descriptors)
  bool randrMonitors = false;  // RandR 1.5
  bool composite = false;      // Composite 0.2 (NameWindowPixmap)
  bool xfixes = false;         // XFixes 2.0 (cursor images)
  bool damage = false;         // DAMAGE 1.1
  bool render = false;         // RENDER 0.11
  bool res = false;            // X-Resource 1.2 (client ids)
  std::uint8_t damageFirstEvent = 0;
  std::uint8_t xfixesFirstEvent = 0;
};

// The atoms the backend reads, interned once per connection.
struct Atoms {
  xcb_atom_t netClientListStacking = XCB_ATOM_NONE;
  xcb_atom_t netSupportingWmCheck = XCB_ATOM_NONE;
  xcb_atom_t netWmName = XCB_ATOM_NONE;
  xcb_atom_t utf8String = XCB_ATOM_NONE;
  xcb_atom_t netWmPid = XCB_ATOM_NONE;
  xcb_atom_t wmState = XCB_ATOM_NONE;
  xcb_atom_t netWmState = XCB_ATOM_NONE;
  xcb_atom_t netWmStateHidden = XCB_ATOM_NONE;
  xcb_atom_t netWmStateAbove = XCB_ATOM_NONE;
  xcb_atom_t netWmWindowType = XCB_ATOM_NONE;
  xcb_atom_t typeDock = XCB_ATOM_NONE;
  xcb_atom_t typeDesktop = XCB_ATOM_NONE;
  xcb_atom_t typeDropdownMenu = XCB_ATOM_NONE;
  xcb_atom_t typePopupMenu = XCB_ATOM_NONE;
  xcb_atom_t typeTooltip = XCB_ATOM_NONE;
  xcb_atom_t typeNotification = XCB_ATOM_NONE;
  xcb_atom_t rootPixmap = XCB_ATOM_NONE;  // _XROOTPMAP_ID, the wallpaper
};

// One connection to the X server named by DISPLAY, with its probed
// extensions and atoms.
class Connection {
 public:
  // Connects, checks the connection and probes the extensions; the error
  // says which display could not be reached and why.
  static Result<std::unique_ptr<Connection>> open();

  xcb_connection_t* get() const { return conn_.get(); }
  const xcb_screen_t& screen() const { return *screen_; }
  xcb_window_t root() const { return screen_->root; }
  const std::string& displayName() const { return displayName_; }
  const Extensions& extensions() const { return ext_; }
  const Atoms& atoms() const { return atoms_; }

  // Why the connection broke, or none while it is healthy.
  std::optional<Error> failure() const;

  // Whether the server gives the pointer's image (XFixes); says once on
  // standard error when it does not, as the pointer is then left out.
  bool pointerImages() const;
  // Says once on standard error that frames are read without shared memory,
  // the slow way: the server lacks MIT-SHM or refuses our segments (a remote
  // server cannot share memory).
  void noticeNoSharedMemory() const;

  // An error that names the display and the extension it lacks, for `purpose`.
  Error missing(const std::string& extension, const std::string& purpose) const;

 private:
  Connection(ConnectionPtr conn, const xcb_screen_t* screen, std::string displayName);
  void probeExtensions();
  void internAtoms();

  ConnectionPtr conn_;
  const xcb_screen_t* screen_;
  std::string displayName_;
  Extensions ext_;
  Atoms atoms_;
};

// The text for an xcb connection error code.
std::string describeConnectionError(int code);

// Whether the display named by DISPLAY accepts a connection now.
bool displayReachable();

}  // namespace dovrin::platform::x11
