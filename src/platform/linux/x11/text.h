#pragma once

#include <string>
#include <string_view>

namespace dovrin::platform::x11 {

// The text with every byte that does not start a well-formed UTF-8 sequence
// (overlong forms, surrogates and values above U+10FFFF included) replaced by
// U+FFFD, so that it can always be written as JSON.
std::string sanitizedUtf8(std::string_view text);

// ISO 8859-1 text (what WM_NAME of type STRING holds) as UTF-8.
std::string latin1ToUtf8(std::string_view text);

}  // namespace dovrin::platform::x11
