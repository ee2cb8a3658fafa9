#pragma once

// Helpers for tests whose code ends the process: the statement of a death
// test sends standard output to a file that the test reads afterwards.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace dovrin::test {

using Bytes = std::vector<std::uint8_t>;

// A file named after the running test and the process that runs the test
// body, so the child of a threadsafe death test, which runs the body again,
// writes where the parent reads.
class TempFile {
 public:
  TempFile() {
    const bool inDeathChild = !GTEST_FLAG_GET(internal_run_death_test).empty();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    path_ = "/tmp/dovrin-cam-test-" + std::to_string(inDeathChild ? ::getppid() : ::getpid()) + "-" + name;
    if (!inDeathChild) {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
  }
  ~TempFile() {
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  Bytes read() const {
    std::ifstream in(path_, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

// In the child of a death test: standard output into `path`, standard input
// a pipe whose writer stays open, so only the code under test ends things.
inline void redirectStdout(const std::string& path) {
  std::fflush(stdout);  // what the test framework wrote stays out of the file
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ::dup2(fd, 1);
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
