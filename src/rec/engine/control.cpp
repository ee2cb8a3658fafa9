// SPDX-License-Identifier: GPL-2.0-or-later
// The control channel: "pause", "resume" and "stop" lines from the host.
#include "rec/engine/control.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace dovrin::rec {
namespace {

enum class Command { none, pause, resume, stop };

// Whole lines from a file descriptor; a last line without LF counts too.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its LF or CR LF; none at the end of input or when
  // reading fails.
  std::optional<std::string> next() {
    for (;;) {
      if (const auto lf = pending_.find('\n', scanned_); lf != std::string::npos) return take(lf, lf + 1);
      scanned_ = pending_.size();
      if (ended_) {
        if (pending_.empty()) return std::nullopt;
        return take(pending_.size(), pending_.size());
      }
      fill();
    }
  }

 private:
  std::string take(std::size_t end, std::size_t consumed) {
    std::string line = pending_.substr(0, end);
    if (end < pending_.size() && !line.empty() && line.back() == '\r') line.pop_back();  // only before an LF
    pending_.erase(0, consumed);
    scanned_ = 0;
    return line;
  }

  void fill() {
    char chunk[4096];
    ssize_t got;
    do got = ::read(fd_, chunk, sizeof chunk);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
      ended_ = true;  // a read error ends the input like its end
    else
      pending_.append(chunk, static_cast<std::size_t>(got));
  }

  int fd_;
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no LF
  bool ended_ = false;
};

// Tab and the space separators (general category Zs).
bool isBlank(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The line without blanks at either end; none when it is not valid UTF-8.
std::optional<std::string_view> trimmed(std::string_view line) {
  std::size_t begin = line.size(), end = 0;
  for (std::size_t i = 0; i < line.size();) {
    const platform::Utf8Step c = platform::decodeUtf8(line.substr(i));
    if (!c.valid) return std::nullopt;
    if (!isBlank(c.scalar)) {
      begin = std::min(begin, i);
      end = i + c.length;
    }
    i += c.length;
  }
  if (begin >= end) return std::string_view{};
  return line.substr(begin, end - begin);
}

Command commandOf(std::string_view line) {
  const auto word = trimmed(line);
  if (!word) return Command::none;
  if (*word == "pause") return Command::pause;
  if (*word == "resume") return Command::resume;
  if (*word == "stop") return Command::stop;
  return Command::none;
}

}  // namespace

void controlLoop(const std::shared_ptr<Recorder>& rec, int fd) {
  LineReader lines(fd);
  while (const auto line = lines.next()) {
    const Command command = commandOf(*line);
    if (command == Command::stop) break;
    if (command == Command::pause) rec->pause();
    if (command == Command::resume) rec->resume();
  }
  rec->stop();
}

}  // namespace dovrin::rec
