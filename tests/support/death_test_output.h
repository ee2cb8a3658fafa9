// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Standard output of a death test's child, kept in a file that the parent
// reads once the child has ended.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace dovrin::test {

// The file is named after the running test and the process that runs the
// test body, so the child of a threadsafe death test, a fresh run of this
// program that runs the body again, writes where the parent reads. Make one
// in the test body or its fixture, outside the death test's statement.
class DeathTestOutput {
 public:
  DeathTestOutput() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    path_ = ::testing::TempDir() + "dovrin-test-" + std::to_string(inChild() ? ::getppid() : ::getpid()) + "-" + name;
    if (!inChild()) {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
  }
  ~DeathTestOutput() {
    if (!inChild()) ::unlink(path_.c_str());
  }
  DeathTestOutput(const DeathTestOutput&) = delete;
  DeathTestOutput& operator=(const DeathTestOutput&) = delete;

  const std::string& path() const { return path_; }

  // In the child: standard output goes into the file from here on, emptied
  // first; what the test framework wrote before stays where it was.
  void capture() const {
    std::fflush(stdout);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }

  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::uint8_t> bytes() const {
    const std::string all = text();
    return std::vector<std::uint8_t>(all.begin(), all.end());
  }

 private:
  static bool inChild() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }
  std::string path_;
};

}  // namespace dovrin::test
