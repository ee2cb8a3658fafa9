#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace dovrin::rec {

using Json = nlohmann::json;

// Writes one event line: compact JSON, a line feed, flushed at once. A value
// that cannot be written as UTF-8 JSON writes nothing.
void emit(const Json& obj);

// Writes the "error" line and ends the process with status 2, from any thread.
[[noreturn]] void fail(const std::string& code, const std::string& msg = "");

// Ends the process from any thread: standard output is flushed first, and no
// static destructor runs under the feet of the other threads.
[[noreturn]] void exitProcess(int status);

}  // namespace dovrin::rec
