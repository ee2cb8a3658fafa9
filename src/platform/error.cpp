// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/error.h"

#include <system_error>

namespace dovrin::platform {

Error systemError(int errnum, const std::string& what) {
  // The category's message is thread-safe where strerror is not.
  return Error{what + ": " + std::generic_category().message(errnum)};
}

}  // namespace dovrin::platform
