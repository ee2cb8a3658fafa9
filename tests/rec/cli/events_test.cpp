// SPDX-License-Identifier: GPL-2.0-or-later
// Event lines on standard output: their text, their order and the end of the
// process. Each case runs in a death test whose standard output is a file or
// a pipe of its own.
#include "rec/events.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/death_test_output.h"

namespace {

using namespace dovrin::rec;
using testing::ExitedWithCode;

class EventLines : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // Where the child's standard output goes.
  std::string path() const { return output.path(); }
  void stdoutToFile() const { output.capture(); }

  std::vector<std::string> lines() const {
    std::ifstream in(path(), std::ios::binary);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }

  dovrin::test::DeathTestOutput output;
};

struct TextCase {
  const char* name;
  std::string msg;       // as the platform gave it
  std::string expected;  // as the host reads it, once the JSON string is decoded
};
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.name;
}

class MessageText : public EventLines, public testing::WithParamInterface<TextCase> {};

// Catches an error line that vanishes because its message is not UTF-8 (a
// path's bytes), or a repair that damages the valid text around it.
TEST_P(MessageText, ErrorLineIsAlwaysWrittenWithTheTextRepaired) {
  const auto& c = GetParam();
  EXPECT_EXIT(
      {
        stdoutToFile();
        fail("failed", c.msg);
      },
      ExitedWithCode(2), testing::IsEmpty());
  const auto written = lines();
  ASSERT_EQ(written.size(), 1u);
  const Json line = Json::parse(written[0]);
  EXPECT_EQ(line, (Json{{"ev", "error"}, {"code", "failed"}, {"msg", c.expected}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageText,
    testing::Values(TextCase{"ValidTurkish", "içerik listelenemedi", "içerik listelenemedi"},
                    TextCase{"InvalidByteInAPath",
                             "cannot create /tmp/a\xff\xfe/x.mp4: folder /tmp/a\xff\xfe does not exist",
                             "cannot create /tmp/a\uFFFD\uFFFD/x.mp4: folder /tmp/a\uFFFD\uFFFD does not exist"},
                    TextCase{"CutOffSequenceAtTheEnd", "caf\xc3", "caf\uFFFD"},
                    TextCase{"Latin1Letter", "gar\xe7on", "gar\uFFFDon"},
                    TextCase{"EncodedSurrogate", "x\xed\xa0\x80y", "x\uFFFD\uFFFD\uFFFDy"}),
    [](const auto& c) { return std::string(c.param.name); });

// Catches two lines for one ending: failures (and a "done") raced from
// several threads give exactly one line, and the status that goes with it.
TEST_F(EventLines, EndingsRacedFromManyThreadsGiveOneLine) {
  constexpr int kThreads = 8;
  EXPECT_EXIT(
      {
        stdoutToFile();
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
          threads.emplace_back([&, i] {
            start.arrive_and_wait();
            if (i == 0) endProcess(0, Json{{"ev", "done"}, {"frames", 1}});
            fail("failed", "cannot finish x.mp4: writing never started");
          });
        for (auto& t : threads) t.join();
      },
      [](int status) { return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2); },
      testing::IsEmpty());
  const auto written = lines();
  ASSERT_EQ(written.size(), 1u) << "one ending, one line";
}

// Catches a host that stops reading stalling whoever writes a line: with the
// pipe full, no emit waits; progress lines are dropped, the others are written
// in order once the host reads again.
TEST_F(EventLines, FullPipeNeverStallsAWriterAndKeepsTheLinesThatMatter) {
  EXPECT_EXIT(
      {
        alarm(60);  // a stalled write would otherwise hang the test
        int ends[2];
        if (::pipe(ends) != 0) std::abort();
        ::dup2(ends[1], STDOUT_FILENO);
        // A second opening of the pipe, non-blocking, fills it as a host that reads nothing would let it fill.
        const int filler =
            ::open(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (filler < 0) std::abort();
        const std::string junk(512, '#');
        while (::write(filler, (junk + "\n").data(), junk.size() + 1) > 0) {
        }
        emit(Json{{"ev", "stats"}, {"frames", 60}});
        emit(Json{{"ev", "started"}, {"w", 16}, {"h", 8}, {"fps", 30}});
        emit(Json{{"ev", "stats"}, {"frames", 120}});
        emit(Json{{"ev", "error"}, {"code", "failed"}, {"msg", "the window went away"}});
        emit(Json{{"ev", "stats"}, {"frames", 180}});
        // Only now does the host read again; what it reads goes to the file.
        std::thread host([&] {
          const int file = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          char buffer[4096];
          for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
            if (::write(file, buffer, static_cast<std::size_t>(n)) != n) std::abort();
          ::close(file);
        });
        emit(Json{{"ev", "done"}, {"frames", 180}});
        flushEvents();
        // Every opening of the pipe closed: the host reads to its end.
        ::close(filler);
        ::close(ends[1]);
        ::dup2(::open("/dev/null", O_WRONLY | O_CLOEXEC), STDOUT_FILENO);
        host.join();
        _exit(0);
      },
      ExitedWithCode(0), testing::IsEmpty());
  std::vector<Json> events;
  for (const auto& line : lines())
    if (line.empty() || line[0] != '#') events.push_back(Json::parse(line));
  EXPECT_EQ(events, (std::vector<Json>{Json{{"ev", "started"}, {"w", 16}, {"h", 8}, {"fps", 30}},
                                       Json{{"ev", "error"}, {"code", "failed"}, {"msg", "the window went away"}},
                                       Json{{"ev", "done"}, {"frames", 180}}}));
}

}  // namespace
