#include "cam/listing.h"

#include <cstdio>

namespace dovrin::cam {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 scalar at `i`, advancing past it; malformed input
// (stray continuation, overlong form, surrogate, cut-off sequence) yields
// U+FFFD for one byte.
char32_t nextScalar(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + extra >= s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += extra + 1;
  return c;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::vector<platform::CaptureDeviceRef> devices(platform::CameraSystem& cameras) {
  return cameras.devices();
}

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
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = nextScalar(text, i);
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
    } else {
      appendUtf8(out, c);
    }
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
    if (k > 0) line += ',';
    line += entries[k];
  }
  line += "]}";
  return line;
}

int list(platform::CameraSystem& cameras) {
  const std::string line = listLine(cameras) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace dovrin::cam
