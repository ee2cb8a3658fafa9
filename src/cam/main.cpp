// SPDX-License-Identifier: GPL-2.0-or-later
#include "cam/main.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cam/capture.h"
#include "cam/listing.h"
#include "cam/records.h"
#include "platform/io.h"

namespace dovrin::cam {
namespace {

constexpr std::string_view kUsage = "kullanım: dovrin-cam list | stream <id> [genişlik]\n";

int usage() {
  // Straight to the descriptor: standard error carries nothing else.
  platform::writeAll(STDERR_FILENO, kUsage);
  return 64;
}

// Reads and discards standard input; its end (or a read error, which leaves
// the host unreachable all the same) ends the process with status 0.
void watchInput() {
  std::array<char, 4096> sink{};
  for (;;) {
    const ssize_t n = ::read(0, sink.data(), sink.size());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{0, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    endProcess(0);
  }
}

void ignoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

void startInputWatcher() {
  std::thread(watchInput).detach();
}

// One synthetic 64 × 48 frame: blue ramps across, green down, red is the index.
std::vector<std::uint8_t> selfTestPixels(int index) {
  constexpr int w = 64;
  constexpr int h = 48;
  std::vector<std::uint8_t> pixels;
  pixels.reserve(w * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      pixels.insert(pixels.end(), {static_cast<std::uint8_t>(4 * x), static_cast<std::uint8_t>(5 * y),
                                   static_cast<std::uint8_t>(index), 255});
  return pixels;
}

[[noreturn]] void selfTest() {
  constexpr int frames = 20;
  for (int i = 0; i < frames; ++i) {
    const auto pixels = selfTestPixels(i);
    record("FRAM", framePayload(64, 48, 64 * 4, pixels.data()));
    if (i < frames - 1) ::usleep(10000);
  }
  fail("disconnected", 3);
}

}  // namespace

int run(int argc, char** argv, std::shared_ptr<platform::CameraSystem> cameras) {
  // A host that stops reading makes the next write fail, which ends the
  // process with the status promised for a vanished reader, not a signal.
  ignoreBrokenPipe();
  std::setvbuf(stdout, nullptr, _IOFBF, 0x10000);
  openOutput(1);
  const std::vector<std::string> args(argv, argv + argc);
  const std::string mode = args.size() >= 2 ? args[1] : "list";

  if (mode == "list") return list(*cameras);
  if (mode != "stream") return usage();

  startInputWatcher();
  if (args.size() >= 3 && args[2] == "selftest") selfTest();
  streamCamera(args, *cameras);
  return 0;
}

}  // namespace dovrin::cam
