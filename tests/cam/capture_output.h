// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Helpers for tests whose code ends the process: the statement of a death
// test sends standard output to a file that the test reads afterwards.

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/death_test_output.h"

namespace dovrin::test {

using Bytes = std::vector<std::uint8_t>;

// In the child of a death test: standard output into `file`, standard input
// a pipe whose writer stays open, so only the code under test ends things.
inline void redirectStdout(const DeathTestOutput& file) {
  file.capture();
  int p[2];
  if (::pipe(p) == 0) ::dup2(p[0], 0);
}

inline Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A record of the stream: tag and payload.
struct Record {
  std::string tag;
  Bytes payload;
};

// Splits a record stream; a cut-off last record is left out.
inline std::vector<Record> splitRecords(const Bytes& stream) {
  std::vector<Record> records;
  std::size_t at = 0;
  while (stream.size() - at >= 8) {
    const std::uint32_t n = std::uint32_t(stream[at + 4]) << 24 | std::uint32_t(stream[at + 5]) << 16 |
                            std::uint32_t(stream[at + 6]) << 8 | stream[at + 7];
    if (stream.size() - at - 8 < n) break;
    records.push_back({std::string(stream.begin() + at, stream.begin() + at + 4),
                       Bytes(stream.begin() + at + 8, stream.begin() + at + 8 + n)});
    at += 8 + n;
  }
  return records;
}

}  // namespace dovrin::test
