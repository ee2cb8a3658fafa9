#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch.h"
#include "platform/screen.h"
#include "platform/writer.h"

namespace dovrin::rec {

// The platform the recorder runs on, chosen where the program is built.
struct Services {
  std::shared_ptr<platform::Dispatch> dispatch;
  std::shared_ptr<platform::CaptureService> screen;
  std::shared_ptr<platform::Media> media;
};

// The whole program: start-up, dispatch on the command word, and the
// recording. Returns the exit status when it returns at all.
int run(int argc, char** argv, const Services& services);

// The process arguments; element 0 is the program path.
using Args = std::vector<std::string>;

// The element right after the first one equal to `name`; none when `name` is
// absent or last.
std::optional<std::string> opt(const Args& args, std::string_view name);

// Base-10 integers: an optional sign, digits, nothing else, within the type.
// An unsigned value takes "-" only for zero.
std::optional<std::int64_t> parseInt64(std::string_view text);
std::optional<std::int32_t> parseInt32(std::string_view text);
std::optional<std::uint32_t> parseUint32(std::string_view text);

// The recording settings, with every invalid value fallen back.
struct Settings {
  std::int64_t fps = 30;         // 1..60
  std::int64_t maxSide = 1920;   // at least 320
  bool cursor = true;
  std::int32_t excludePid = -1;  // -1: none
};
Settings readSettings(const Args& args);

// Writes all of `bytes` to `fd` without any stdio buffer, retrying short writes.
void writeFully(int fd, std::string_view bytes);

}  // namespace dovrin::rec
