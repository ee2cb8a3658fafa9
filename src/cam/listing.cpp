// SPDX-License-Identifier: GPL-2.0-or-later
#include "cam/listing.h"

#include <cstdio>

#include "platform/utf8.h"

namespace dovrin::cam {

std::vector<platform::CaptureDeviceRef> devices(platform::CameraSystem& cameras) {
  return cameras.devices();
}

// Value 0 and any value without a name of its own share the default branch.
std::string authName(platform::AuthorizationStatus status) {
  switch (status) {
    case platform::kAuthRestricted:
      return "restricted";
    case platform::kAuthDenied:
      return "denied";
    case platform::kAuthAuthorized:
      return "authorized";
    default:
      return "notDetermined";
  }
}

std::string jsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const platform::Utf8Step step = platform::decodeUtf8(text);
    // One scalar per turn; the loop relies on `step.length` being at least 1 for non-empty text.
    const char32_t c = step.scalar;  // U+FFFD for a malformed sequence
    if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\\') {
      out += "\\\\";
    } else if (c == U'"') {
      out += "\\\"";
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else if (step.valid) {
      // Tests `valid` and not the scalar, because a U+FFFD really present in the text decodes to
      // the same value. Valid sequences beyond ASCII are copied unescaped.
      out.append(text.substr(0, step.length));
    } else {
      out += platform::kReplacementUtf8;
    }
    text.remove_prefix(step.length);
  }
  return out;
}

std::string listLine(platform::CameraSystem& cameras) {
  std::vector<std::string> entries;
  for (const auto& d : devices(cameras))
    entries.push_back("{\"id\":\"" + jsonEscape(d->uniqueID()) + "\",\"name\":\"" + jsonEscape(d->localizedName()) +
                      "\"}");
  // The status is read only after discovery, as the host expects.
  std::string line = "{\"auth\":\"" + authName(cameras.authorizationStatus()) + "\",\"devices\":[";
  for (std::size_t k = 0; k < entries.size(); ++k) {
    // The comma goes before each entry but the first, so no devices gives an empty array.
    if (k > 0) line += ',';
    line += entries[k];
  }
  line += "]}";
  return line;
}

int list(platform::CameraSystem& cameras) {
  const std::string line = listLine(cameras) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // `run` makes standard output fully buffered, so the line could otherwise stay in the buffer.
  std::fflush(stdout);
  return 0;
}

}  // namespace dovrin::cam
