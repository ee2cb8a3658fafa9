// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace dovrin::rec {

using Json = nlohmann::json;

// Writes one event line: compact JSON and a line feed. Text that is not valid
// UTF-8 is repaired (U+FFFD for each malformed sequence), so a line is never
// lost to the bytes of a path or a platform message.
//
// Never blocks on a host that does not read: a "stats" line that cannot be
// written at once is dropped (the next one carries the totals); every other
// line is kept and written, in order, as soon as the output drains.
void emit(const Json& obj);

// Writes the "error" line and ends the process with status 2, from any
// thread. Only the first ending of the process is reported: a later fail() or
// endProcess() on another thread waits for that one to end the process.
[[noreturn]] void fail(const std::string& code, const std::string& msg = "");

// Ends the process with `status` after every kept line has been written;
// `last`, when given, is the final line. From any thread; only the first
// caller's ending happens, no line of another thread follows `last`, and no
// static destructor runs under the feet of the other threads.
[[noreturn]] void endProcess(int status, const Json& last = nullptr);

// Waits until every kept line has been written (or the output has failed).
void flushEvents();

}  // namespace dovrin::rec
