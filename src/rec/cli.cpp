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
#include "rec/target.h"

namespace dovrin::rec {
namespace {

constexpr std::string_view kUsage = "kullanım: dovrin-rec access|request|list|record --out dosya.mp4 …\n";
static_assert(kUsage.size() == 69, "the usage text is 69 bytes of UTF-8");

constexpr int kStatusUsage = 64;
constexpr std::size_t kStdoutBufferSize = 16384;

// A sign and the digits after it, or none when the text breaks the grammar.
struct SignedDigits {
  bool negative = false;
  std::string_view digits;
};

std::optional<SignedDigits> splitSign(std::string_view text) {
  SignedDigits s;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    s.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  s.digits = text;
  return s;
}

// The value of ASCII digits when it does not exceed `limit`.
std::optional<std::uint64_t> magnitude(std::string_view digits, std::uint64_t limit) {
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A signed value of at most `maxPositive`, and down to -(maxPositive + 1).
std::optional<std::int64_t> parseSigned(std::string_view text, std::uint64_t maxPositive) {
  const auto s = splitSign(text);
  if (!s) return std::nullopt;
  const auto m = magnitude(s->digits, s->negative ? maxPositive + 1 : maxPositive);
  if (!m) return std::nullopt;
  // Modular conversion (well defined since C++20) gives the lowest value too.
  return s->negative ? static_cast<std::int64_t>(std::uint64_t{0} - *m) : static_cast<std::int64_t>(*m);
}

void writeUsage() { writeFully(STDERR_FILENO, kUsage); }

// One answer line, then the process ends with status 0.
[[noreturn]] void answer(const Json& obj) { endProcess(0, obj); }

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

void writeFully(int fd, std::string_view bytes) {
  platform::writeAll(fd, bytes);
}

std::optional<std::string> opt(const Args& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == name) return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
  return parseSigned(text, std::numeric_limits<std::int64_t>::max());
}

std::optional<std::int32_t> parseInt32(std::string_view text) {
  const auto v = parseSigned(text, std::numeric_limits<std::int32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

std::optional<std::uint32_t> parseUint32(std::string_view text) {
  const auto s = splitSign(text);
  if (!s) return std::nullopt;
  const auto m = magnitude(s->digits, std::numeric_limits<std::uint32_t>::max());
  if (!m || (s->negative && *m != 0)) return std::nullopt;
  return static_cast<std::uint32_t>(*m);
}

Settings readSettings(const Args& args) {
  Settings s;
  const auto integer = [&](std::string_view name) {
    const auto text = opt(args, name);
    return text ? parseInt64(*text) : std::nullopt;
  };
  if (const auto fps = integer("--fps")) s.fps = std::clamp<std::int64_t>(*fps, 1, 60);
  if (const auto maxSide = integer("--max-side")) s.maxSide = std::max<std::int64_t>(*maxSide, 320);
  s.cursor = opt(args, "--cursor") != "0";
  if (const auto pidText = opt(args, "--exclude-pid"))
    if (const auto pid = parseInt32(*pidText)) s.excludePid = *pid;
  return s;
}

int run(int argc, char** argv, const Services& services) {
  // Before anything is written; each event line is flushed on its own as well.
  static char stdoutBuffer[kStdoutBufferSize];
  std::setvbuf(stdout, stdoutBuffer, _IOLBF, sizeof stdoutBuffer);
  ignoreBrokenPipe();

  const Args args(argv, argv + argc);
  const std::string cmd = args.size() < 2 ? "help" : args[1];

  if (cmd == "access") answer(Json{{"granted", services.screen->preflightScreenCaptureAccess()}});
  if (cmd == "request") answer(Json{{"granted", services.screen->requestScreenCaptureAccess()}});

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
