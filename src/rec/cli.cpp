// SPDX-License-Identifier: GPL-2.0-or-later
#include "rec/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>
#include <variant>

#include "platform/io.h"
#include "rec/content.h"
#include "rec/engine/control.h"
#include "rec/engine/recorder.h"
#include "rec/engine/signals.h"
#include "rec/events.h"
#include "rec/options.h"
#include "rec/target.h"

namespace dovrin::rec {
namespace {

constexpr std::string_view kUsage = "kullanım: dovrin-rec access|request|list|record --out dosya.mp4 …\n";
static_assert(kUsage.size() == 69, "the usage text is 69 bytes of UTF-8");

constexpr int kStatusUsage = 64;
constexpr std::size_t kStdoutBufferSize = 16384;

void writeUsage() {
  platform::writeAll(STDERR_FILENO, kUsage);
}

// One answer line, then the process ends with status 0.
[[noreturn]] void answer(const Json& obj) {
  endProcess(0, obj);
}

// Waits for the rest of the process's life; the engine's exits end it.
[[noreturn]] void parkForever() {
  for (;;) pause();
}

[[noreturn]] void failWithoutContent(platform::CaptureService& screen) {
  fail(screen.preflightScreenCaptureAccess() ? "failed" : "denied", "içerik listelenemedi");
}

std::filesystem::path fileLocation(const std::string& out) {
  std::error_code error;
  auto location = std::filesystem::absolute(out, error);
  return error ? std::filesystem::path(out) : location;
}

// The recording set-up: content, settings, configuration and target, then the
// recorder and its control thread. Ends only through the engine's exits or a
// failure.
[[noreturn]] void record(const Args& args, const std::string& out, const Services& services) {
  auto content = shareable(*services.screen, *services.dispatch);
  if (!content) failWithoutContent(*services.screen);

  const Settings settings = readSettings(args);
  platform::StreamConfiguration cfg = frameSettings(settings);

  auto resolved = resolveTarget(args, settings, *content, *services.screen);
  if (const auto* error = std::get_if<TargetError>(&resolved)) fail(error->code);
  const Target& target = std::get<Target>(resolved);
  cfg.sourceRect = target.sourceRect;
  cfg.width = target.pw;
  cfg.height = target.ph;

  // A signal from here on either finds the recording made or no output touched.
  auto signalHold = deferTerminationSignals();
  auto made = Recorder::make(services.dispatch, services.media, fileLocation(out), target.pw, target.ph, settings.fps);
  if (!made) fail("failed", made.error().description);
  const std::shared_ptr<Recorder> rec = made.value();

  rec->start(*services.screen, target.filter, cfg);
  // Started only now, so the stream exists before any stop can be asked for.
  std::thread(controlLoop, rec, STDIN_FILENO).detach();
  stopOnTerminationSignals(rec, std::move(signalHold));
  parkForever();
}

}  // namespace

int run(int argc, char** argv, const Services& services) {
  // Before anything is written; each event line is flushed on its own as well.
  static char stdoutBuffer[kStdoutBufferSize];
  std::setvbuf(stdout, stdoutBuffer, _IOLBF, sizeof stdoutBuffer);
  ignoreBrokenPipe();

  const Args args(argv, argv + argc);
  const std::string cmd = args.size() < 2 ? "help" : args[1];

  if (cmd == "access" || cmd == "request") {
    answerTerminationSignalsWith(Json{{"granted", false}});
    const bool granted = cmd == "access" ? services.screen->preflightScreenCaptureAccess()
                                         : services.screen->requestScreenCaptureAccess();
    // A signal from here on waits: the answer is the one the query gave.
    const auto hold = deferTerminationSignals();
    answer(Json{{"granted", granted}});
  }

  // The process never opens a window: listing shows no user interface.
  if (cmd == "list") {
    const bool granted = services.screen->preflightScreenCaptureAccess();
    const auto content = shareable(*services.screen, *services.dispatch);
    answer(listing(granted, content, *services.screen));
  }
  if (cmd == "record")
    if (const auto out = opt(args, "--out")) record(args, *out, services);

  writeUsage();
  return kStatusUsage;
}

}  // namespace dovrin::rec
