// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/x11/notices.h"

#include <unistd.h>

#include "platform/io.h"

namespace dovrin::platform::x11 {

void noticeOnce(std::once_flag& said, const std::string& text) {
  std::call_once(said, [&] { writeAll(STDERR_FILENO, text + "\n"); });
}

void FailedReads::failed(const std::string& what) {
  static std::once_flag said;
  // Testing for equality reports a run at its 30th failure and not at each one after. The flag is
  // shared by all FailedReads objects.
  if (++run_ == kRunWorthSaying) noticeOnce(said, "cannot read " + what + ": every read fails, frames are not renewed");
}

}  // namespace dovrin::platform::x11
