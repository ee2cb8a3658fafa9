// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace dovrin::test {

// A headless Wayland desktop (session bus, PipeWire, WirePlumber, a
// compositor on virtual monitors, the ScreenCast portal) in a fresh home
// folder, stopped with the object: GNOME (mutter, wayland-desktop.sh) or KDE
// Plasma (KWin, kde-desktop.sh).
class WaylandDesktop {
 public:
  struct Options {
    // A permission store holding a kept screen-sharing consent, or empty for none.
    std::string seedStore;
    // The virtual monitors' sizes, left to right; empty for one of 1280 × 720.
    std::vector<std::string> monitors = {};
    // The portal: started and answering (warm), left for the bus to start on
    // the first call as in a new login (cold, and `portalDelaySeconds` more
    // to start), or not known to the bus at all (none).
    enum class Portal { warm, cold, none } portal = Portal::warm;
    int portalDelaySeconds = 0;
  };
  // The running GNOME desktop, or null with the reason in `why`.
  static std::unique_ptr<WaylandDesktop> start(const Options& options, std::string* why);
  // The running KDE desktop (one output of 1280 × 720), or null with the
  // reason in `why`. Consent is kept through kde.h.
  static std::unique_ptr<WaylandDesktop> startKde(std::string* why);
  explicit WaylandDesktop(std::unique_ptr<HostedProcess> script) : script_(std::move(script)) {}
  ~WaylandDesktop();
  WaylandDesktop(const WaylandDesktop&) = delete;
  WaylandDesktop& operator=(const WaylandDesktop&) = delete;

  // The clients' environment: the bus, the Wayland socket, the home and state folders.
  const std::map<std::string, std::string>& environment() const { return env_; }
  // Puts the clients' environment into this process, for the children it starts.
  void exportEnvironment() const;
  std::string value(const std::string& name) const;
  pid_t mutterPid() const;
  pid_t kwinPid() const;
  // Where KWin writes its standard error (what its scripts print).
  std::string kwinLog() const { return value("KWIN_LOG"); }
  pid_t pipewirePid() const;
  double startupMilliseconds() const;

 private:
  static std::unique_ptr<WaylandDesktop> launch(const std::vector<std::string>& argv, std::string* why);

  std::unique_ptr<HostedProcess> script_;
  std::map<std::string, std::string> env_;  // every NAME=value line before READY
};

// Whether the portal's GNOME backend has a dialog up, on the desktop named by
// DBUS_SESSION_BUS_ADDRESS: it holds a request object open while the dialog
// is shown (and for a moment while it restores a kept consent).
bool portalDialogShown();

// Pointer input through mutter's own remote-desktop interface, on the
// desktop named by DBUS_SESSION_BUS_ADDRESS.
class RemotePointer {
 public:
  // Null with the reason in `why`.
  static std::unique_ptr<RemotePointer> open(std::string* why);
  ~RemotePointer();
  RemotePointer(const RemotePointer&) = delete;
  RemotePointer& operator=(const RemotePointer&) = delete;

  bool moveTo(double x, double y);
  bool click(double x, double y);

  struct Bus;
  explicit RemotePointer(std::unique_ptr<Bus> bus);

 private:
  std::unique_ptr<Bus> bus_;
};

}  // namespace dovrin::test
