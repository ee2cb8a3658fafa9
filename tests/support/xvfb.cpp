// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "support/test_windows.h"

namespace dovrin::test {
namespace {

// Starts Xvfb and openbox as child processes for tests and waits for signs that they are up. The
// server reports its display number through a pipe, and a suite keeps that server in file-wide
// state and exports its number as DISPLAY. The window manager finds its display through that
// variable, so the server has to be started first. A failed server start leaves a reason that the
// suite's tests show when they skip.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Reads the display number Xvfb writes, waiting at most `seconds`.
std::string readDisplayNumber(int fd, double seconds) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The number may arrive in pieces, so only a newline ends it: "99\n" gives "99". A poll that
  // fails or times out goes round again with the time left recomputed; end of file or a read error
  // gives an empty string.
  while (text.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[32];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

std::unique_ptr<XvfbServer> gServer;
std::string gSkipReason;

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::start(const Options& options, std::string* why) {
  if (!onPath("Xvfb")) {
    *why = "Xvfb is not installed";
    return nullptr;
  }
  int fds[2];
  // Close-on-exec keeps the pipe out of unrelated children, where a stray write end would hold off
  // end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  Fd readEnd{fds[0]}, writeEnd{fds[1]};
  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  // Without -noreset the server would reset whenever its last client disconnects, as happens
  // between tests.
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3",   "-screen", "0",
                                   screen, "-nolisten",  "tcp", "-br",     "-noreset"};
  if (!options.sharedMemory) args.insert(args.end(), {"-extension", "MIT-SHM"});
  if (!options.xfixes) args.insert(args.end(), {"-extension", "XFIXES"});
  auto process = ChildProcess::spawn(args, {}, writeEnd.fd);
  if (!process) {
    *why = "cannot start Xvfb";
    return nullptr;
  }
  // While this process holds a write end, an Xvfb that dies early causes no end of file and the
  // read waits its full 15 seconds. The -1 stops the destructor closing the number again.
  close(writeEnd.fd);
  writeEnd.fd = -1;
  const std::string number = readDisplayNumber(readEnd.fd, 15.0);
  if (number.empty()) {
    *why = "Xvfb did not report a display number";
    return nullptr;
  }
  return std::unique_ptr<XvfbServer>(new XvfbServer(std::move(process), ":" + number));
}

std::unique_ptr<WindowManager> WindowManager::start(std::string* why) {
  if (!onPath("openbox")) {
    *why = "openbox is not installed";
    return nullptr;
  }
  auto process = ChildProcess::spawn({"openbox", "--sm-disable"});
  if (!process) {
    *why = "cannot start openbox";
    return nullptr;
  }
  // Ready once it reparents a probe window: it names itself on the root
  // window before it starts handling map requests.
  auto display = TestDisplay::connect();
  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (display && !ready && std::chrono::steady_clock::now() < deadline && !process.exited()) {
    const xcb_window_t probe = display->createWindow(WindowSpec::at(0, 0, 20, 20));
    xcb_map_window(display->get(), probe);
    display->sync();
    ready = TestDisplay::waitUntil(
        [&] {
          // A failed query yields a null reply, which counts as not yet reparented.
          XReply<xcb_query_tree_reply_t> tree(
              xcb_query_tree_reply(display->get(), xcb_query_tree(display->get(), probe), nullptr));
          return tree && tree->parent != display->root();
        },
        0.5);
    // Withdrawn rather than destroyed: a window id that comes back soon in
    // another client would meet the manager's stale idea of the probe.
    display->unmap(probe);
  }
  return std::unique_ptr<WindowManager>(new WindowManager(std::move(process), std::move(display)));
}

void XvfbSuite::startServer(const XvfbServer::Options& options) {
  // Drops the reason an earlier suite may have left.
  gSkipReason.clear();
  gServer = XvfbServer::start(options, &gSkipReason);
  if (gServer) setenv("DISPLAY", gServer->display().c_str(), 1);
}

void XvfbSuite::TearDownTestSuite() {
  gServer.reset();
}

XvfbServer* XvfbSuite::server() {
  return gServer.get();
}

const std::string& XvfbSuite::skipReason() {
  return gSkipReason;
}

}  // namespace dovrin::test
