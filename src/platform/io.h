// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace dovrin::platform {

// Writes every byte of the pieces: short writes continue where they stopped,
// interruptions retry, a non-blocking descriptor is waited for. Returns 0, or
// the errno of the write that failed. The pieces are used up on the way.
int writeAll(int fd, std::span<iovec> pieces);
int writeAll(int fd, std::span<const std::uint8_t> bytes);
int writeAll(int fd, std::string_view bytes);

// As writeAll, but a wait for a non-blocking descriptor gives up with
// ECANCELED once `cancelFd` is readable. A negative `cancelFd` is never.
int writeAll(int fd, std::span<iovec> pieces, int cancelFd);

// Flushes standard output, then ends the process at once from any thread:
// no static destructors run under the feet of other threads.
[[noreturn]] void exitProcess(int status);

}  // namespace dovrin::platform
