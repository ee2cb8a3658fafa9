// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/integers.h"

#include <limits>

namespace dovrin::platform {
namespace {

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

}  // namespace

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

}  // namespace dovrin::platform
