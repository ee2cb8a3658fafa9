// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dovrin::platform {

// Base-10 integers: an optional sign, digits, nothing else, within the type.
// An unsigned value takes "-" only for zero.
std::optional<std::int64_t> parseInt64(std::string_view text);
std::optional<std::int32_t> parseInt32(std::string_view text);
std::optional<std::uint32_t> parseUint32(std::string_view text);

}  // namespace dovrin::platform
