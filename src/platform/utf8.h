// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dovrin::platform {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// What starts a UTF-8 text: one scalar, or a malformed sequence.
struct Utf8Step {
  bool valid = false;
  char32_t scalar = kReplacementCharacter;  // U+FFFD when not valid
  // Bytes taken: the scalar's encoding, or the maximal subpart of the
  // malformed sequence (the longest start of a well-formed sequence, at least
  // one byte). Zero only for empty text.
  std::size_t length = 0;
};

// Decodes the first scalar of `text` strictly: overlong forms, surrogates,
// values above U+10FFFF and cut-off sequences are malformed.
Utf8Step decodeUtf8(std::string_view text);

// The text with each malformed sequence (each maximal subpart) replaced by
// U+FFFD, so that the result is always valid UTF-8.
std::string sanitizedUtf8(std::string_view text);

}  // namespace dovrin::platform
