// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace dovrin::test {

// A private PipeWire daemon with its session manager (WirePlumber, on its own
// session bus), in a runtime directory of its own. Everything is stopped and
// removed when the object goes away.
class PipeWireDaemon {
 public:
  // The running daemon, or null with the reason in `why`.
  static std::unique_ptr<PipeWireDaemon> start(std::string* why);
  // Use start(); this only names the directory.
  explicit PipeWireDaemon(std::string dir);
  ~PipeWireDaemon();
  PipeWireDaemon(const PipeWireDaemon&) = delete;
  PipeWireDaemon& operator=(const PipeWireDaemon&) = delete;

  // Stops the daemon and starts it again in the same runtime directory.
  bool restart(std::string* why);

  // What a client needs in its environment to reach this daemon.
  std::vector<std::string> clientEnv() const;
  const std::string& runtimeDir() const { return runtimeDir_; }

 private:
  bool launch(std::string* why);
  void stop();

  std::string dir_;
  std::string runtimeDir_;
  std::string busAddress_;
  ChildProcess pipewire_;
  ChildProcess bus_;
  ChildProcess sessionManager_;
};

// A virtual camera on the daemon, stopped (its node removed) when dropped.
// Empty with the reason in `why` when it does not come up.
ChildProcess startVirtualCamera(const PipeWireDaemon& daemon, const std::vector<std::string>& args, std::string* why);

}  // namespace dovrin::test
