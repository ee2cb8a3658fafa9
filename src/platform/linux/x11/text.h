// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>
#include <string_view>

namespace dovrin::platform::x11 {

// ISO 8859-1 text (what WM_NAME of type STRING holds) as UTF-8.
std::string latin1ToUtf8(std::string_view text);

}  // namespace dovrin::platform::x11
