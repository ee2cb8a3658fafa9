// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace dovrin::cam {

// The low 32 bits of n, most significant byte first.
std::array<std::uint8_t, 4> be32(std::int64_t n);

// Points `out` at a file descriptor; the entry sequence calls it once with
// standard output.
void openOutput(int fd);

// Makes writes to `out` wait in poll rather than in the kernel when it is a
// pipe or a socket, so that a frame write held up by a host that does not
// read can be given up (recordFrame's `stopFd`).
void makeOutputNonBlocking();

// Writes one record (tag, length, payload) to `out` in a single write under
// `writeLock`. A failed write ends the process with status 0 and leaves the
// lock held, so nothing else follows it.
void record(std::string_view tag, std::span<const std::uint8_t> payload);

// The frame payload of an image of w × h BGRA pixels whose rows are
// `bytesPerRow` apart: width, height, then the rows packed.
std::vector<std::uint8_t> framePayload(std::int64_t w, std::int64_t h, std::int64_t bytesPerRow,
                                       const std::uint8_t* pixels);

// Writes a "FRAM" record of the image; packed rows go out straight from the
// image without an intermediate copy. An image that cannot hold w × h pixels
// at that stride is not written and false is returned. Once `stopFd` (when
// not negative) is readable the write gives up, even halfway through a record
// that the host is not reading.
bool recordFrame(std::int64_t w, std::int64_t h, std::int64_t bytesPerRow, const std::uint8_t* pixels, int stopFd = -1);

// Writes an "ERR " record with the message and ends the process with status.
[[noreturn]] void fail(std::string_view message, int status);

// Ends the process from any thread: flushes standard output, then leaves
// without running static destructors under the other threads.
[[noreturn]] void endProcess(int status);

}  // namespace dovrin::cam
