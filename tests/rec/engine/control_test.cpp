// SPDX-License-Identifier: GPL-2.0-or-later
// The control channel, fed through a real pipe.
#include "rec/engine/control.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <utility>

#include "engine_fixture.h"

namespace dovrin::rec::test {
namespace {

using test::PrintTo;

using namespace std::chrono_literals;

// A file descriptor that is closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class Control : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    makeRecorder();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    readEnd = Fd(ends[0]);
    writeEnd = Fd(ends[1]);
  }

  void send(const std::string& bytes) {
    ASSERT_EQ(::write(writeEnd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Runs the loop on a thread of its own, as the program does, writes `input`
  // to it (then ends the input when `end`), and waits for the loop to end.
  void feed(const std::string& input, bool end = true) {
    auto loop = std::async(std::launch::async, [r = rec, fd = readEnd.get()] { controlLoop(r, fd); });
    send(input);
    if (end) writeEnd.reset();
    if (loop.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the control loop did not end";
      writeEnd.reset();  // lets it see the end of input
    }
    loop.get();
  }

  // Stop requests queue one stop sequence each on wq, where nothing else is queued here.
  std::size_t stopRequests() { return dispatch->pendingTasks(); }

  Fd readEnd, writeEnd;
};

struct LineCase {
  const char* name;
  std::string input;
  bool paused;
};

class ControlLines : public Control, public ::testing::WithParamInterface<LineCase> {};

// Catches line ends, trimming or matching that let a wrong line act or a right one go unheard.
TEST_P(ControlLines, ActsOnExactTrimmedWordsAndStopsOnceAtTheEnd) {
  const auto& c = GetParam();
  feed(c.input);
  EXPECT_EQ(RecorderPeer::snapshot(*rec).paused, c.paused);
  EXPECT_EQ(stopRequests(), 1u);
}

const LineCase kLineCases[] = {
    {"LineFeed", "pause\n", true},
    {"CarriageReturnLineFeed", "pause\r\n", true},
    {"LastLineWithoutLineFeed", "pause", true},
    {"SpacesAndTab", "   pause\t\n", true},
    {"TabBeforeSpaceAfter", "\tpause \r\n", true},
    {"NoBreakSpaceAndIdeographicSpace", "\xC2\xA0pause\xE3\x80\x80\n", true},
    {"EnQuadAndHairSpace", "\xE2\x80\x80pause\xE2\x80\x8A\n", true},
    {"NarrowNoBreakMathAndOghamSpaces", "\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80pause\n", true},
    {"ZeroWidthSpaceIsNoSeparator", "\xE2\x80\x8Bpause\n", false},
    {"LineSeparatorIsNoSpaceSeparator", "pause\xE2\x80\xA8\n", false},
    {"VerticalTabIsNotTrimmed", "\vpause\n", false},
    {"OnlyOneCarriageReturnGoes", "pause\r\r\n", false},
    {"CarriageReturnWithoutLineFeedStays", "pause\r", false},
    {"CarriageReturnInFront", "\rpause\n", false},
    {"NulInside", std::string("pause\0\n", 7), false},
    {"LatinOneNoBreakSpaceIsInvalidUtf8", "\xA0pause\n", false},
    {"OverlongSpace", "\xC0\xA0pause\n", false},
    {"EncodedSurrogate", "\xED\xA0\x80pause\n", false},
    {"InvalidByteAfter", "pause\xFF\n", false},
    {"TruncatedSequenceAtTheEnd", "pause\xE3\x80", false},
    {"Capitalised", "Pause\n", false},
    {"Capitals", "PAUSE\n", false},
    {"FurtherWord", "pause now\n", false},
    {"Abbreviation", "paus\n", false},
    {"InnerSpace", "pa use\n", false},
    {"EmptyLineAndSpaces", "\n   \n\t\n", false},
    {"ResumeWithoutPause", "resume\n", false},
    {"PauseThenResume", "pause\nresume\n", false},
    {"PauseTwice", "pause\npause\n", true},
    {"NothingAfterStopActs", "pause\nstop\nresume\n", true},
    {"StopEndsBeforePause", "stop\npause\n", false},
    {"StopWithBlanks", " stop\t\r\nresume\n", false},
    {"StopCapitalisedIsIgnored", "Stop\npause\n", true},
    {"EndOfInputStops", "", false},
    {"LongLineReadWhole", "pause\n" + std::string(100000, 'x') + "\nresume", false},
    {"LongLineIsNoCommand", "pause\n" + std::string(9000, ' ') + "resume" + std::string(9000, 'x') + "\n", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ControlLines, ::testing::ValuesIn(kLineCases), CaseName{});

// Catches a loop that reads on after "stop": with the pipe still open it would wait for ever.
TEST_F(Control, StopEndsTheLoopWithoutWaitingForTheEnd) {
  feed("pause\nstop\n", false);
  EXPECT_TRUE(RecorderPeer::snapshot(*rec).paused);
  EXPECT_EQ(stopRequests(), 1u);
  send("resume\n");  // the host writes on: nobody acts on it
  EXPECT_TRUE(RecorderPeer::snapshot(*rec).paused);
}

// Catches lines acted on before they are complete, and a loop that ends while the host is still there.
TEST_F(Control, LinesActOnceCompleteAndTheLoopWaitsForMore) {
  auto loop = std::async(std::launch::async, [r = rec, fd = readEnd.get()] { controlLoop(r, fd); });
  send("pau");
  EXPECT_EQ(loop.wait_for(50ms), std::future_status::timeout);
  send("se\n");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!RecorderPeer::snapshot(*rec).paused && std::chrono::steady_clock::now() < deadline)
    EXPECT_EQ(loop.wait_for(1ms), std::future_status::timeout);
  EXPECT_TRUE(RecorderPeer::snapshot(*rec).paused);
  writeEnd.reset();
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stopRequests(), 1u);
}

// Catches a failing input that leaves the recording running instead of stopping it.
TEST_F(Control, UnreadableInputStops) {
  readEnd.reset();
  controlLoop(rec, -1);
  EXPECT_EQ(stopRequests(), 1u);
}

// Catches a pause from the host that takes its time from somewhere other than the recorder's clock.
TEST_F(Control, PauseBeforeTheCaptureStartsRunsFromThatMoment) {
  dispatch->setNow(kStart + 0.5);
  feed("pause\n");
  EXPECT_TRUE(RecorderPeer::snapshot(*rec).paused);
  EXPECT_DOUBLE_EQ(RecorderPeer::snapshot(*rec).pausedAt, kStart + 0.5);
}

}  // namespace
}  // namespace dovrin::rec::test
