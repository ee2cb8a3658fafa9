// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/process.h"
#include "support/test_windows.h"

namespace dovrin::test {

// An Xvfb server on a display number it picks itself (-displayfd), with a
// black root window. Killed when the object goes away.
class XvfbServer {
 public:
  struct Options {
    int width = 1280;
    int height = 720;
    bool sharedMemory = true;  // MIT-SHM
    bool xfixes = true;        // XFIXES, which gives the pointer's image
  };
  // The running server, or null with the reason in `why`.
  static std::unique_ptr<XvfbServer> start(const Options& options, std::string* why);

  const std::string& display() const { return display_; }  // ":N"
  pid_t pid() const { return process_.pid(); }
  // Ends the server abruptly, as a crash would.
  void kill() { process_.kill(); }

 private:
  XvfbServer(ChildProcess p, std::string display) : process_(std::move(p)), display_(std::move(display)) {}
  ChildProcess process_;
  std::string display_;
};

// A window manager (openbox) on the display named by DISPLAY, ended when the
// object goes away.
class WindowManager {
 public:
  // Null with the reason in `why` when it cannot start or does not take over.
  static std::unique_ptr<WindowManager> start(std::string* why);

 private:
  WindowManager(ChildProcess p, std::unique_ptr<TestDisplay> probe)
      : process_(std::move(p)), probe_(std::move(probe)) {}
  ChildProcess process_;
  std::unique_ptr<TestDisplay> probe_;  // holds the probe's window id until the manager is gone
};

// A suite that shares one Xvfb server, started before its first test and
// named by DISPLAY while it runs. Tests are skipped when Xvfb is missing.
// Derive and, to change the screen size, hide SetUpTestSuite() with one that
// calls startServer() with other options.
class XvfbSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() { startServer(XvfbServer::Options{}); }
  static void TearDownTestSuite();

 protected:
  void SetUp() override {
    if (!server()) GTEST_SKIP() << "no X server for this test: " << skipReason();
  }
  static void startServer(const XvfbServer::Options& options);
  static XvfbServer* server();
  static const std::string& skipReason();
};

}  // namespace dovrin::test
