// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace dovrin::rec::test {

using namespace platform;

namespace {

// Runs a recorder on simulated media, capture and clock, so that a test decides when things
// happen. A test makes a recorder, starts it, delivers images and ticks it, then looks at the
// frames appended to the simulated writer and at the JSON event lines on standard output. Those
// lines are caught by pointing the stdout descriptor at a temporary file and reading it back.
// SpyDispatch stands between the recorder and the manual dispatch, noting timers and, by default,
// keeping their handlers until fire(). makeRecorder() must come before a start, and the start must
// have completed before tickAt(), which reads t0.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::filesystem::path uniqueTempPath(const std::string& stem) {
  // The process id separates test processes running at once, the serial separates captures within
  // one process.
  static int serial = 0;
  return std::filesystem::path(::testing::TempDir()) /
         (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
}

}  // namespace

std::vector<Json> parseLines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    try {
      lines.push_back(Json::parse(line));
    } catch (const Json::exception&) {
      // A non-fatal failure, so the lines after a bad one are still parsed and returned. An empty
      // line counts as bad too.
      ADD_FAILURE() << "not an event line: " << line;
    }
  }
  return lines;
}

std::vector<Json> linesWithEv(const std::vector<Json>& lines, const std::string& ev) {
  std::vector<Json> found;
  for (const auto& line : lines)
    if (line.value("ev", "") == ev) found.push_back(line);
  return found;
}

CapturedStdout::CapturedStdout() : path_(uniqueTempPath("dovrin-engine-stdout")) {
  // Text already buffered belongs to the old output; without this flush it would land in the file.
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
}

CapturedStdout::~CapturedStdout() {
  // A capture nobody read is still restored here. Its events are dropped, but other text is passed
  // on.
  if (saved_ >= 0) lines();
  std::filesystem::remove(path_);
}

void CapturedStdout::restore() {
  // saved_ is -1 once restored, so lines() can be called again and the destructor can follow it.
  if (saved_ < 0) return;
  // Must come before the descriptor is switched back, or buffered event lines would miss the file.
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  saved_ = -1;
}

std::vector<Json> CapturedStdout::lines() {
  restore();
  // Event lines are JSON; anything else is the test framework's own report, passed on.
  std::vector<Json> events;
  std::istringstream in(readAll(path_));
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a line that is not JSON comes back as a discarded value.
    auto parsed = Json::parse(line, nullptr, false);
    if (parsed.is_discarded())
      std::fprintf(stdout, "%s\n", line.c_str());
    else
      events.push_back(std::move(parsed));
  }
  return events;
}

PixelBufferRef image(std::int64_t width, std::int64_t height, std::uint8_t tag) {
  auto b = PixelBuffer::allocate(width, height);
  for (std::int64_t y = 0; y < height; ++y)
    for (std::int64_t x = 0; x < width; ++x) {
      // Rows are stepped by bytesPerRow, which may be larger than width * 4.
      std::uint8_t* p = b->baseAddress() + y * b->bytesPerRow() + x * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = tag;
      p[3] = 255;
    }
  return b;
}

struct SpyDispatch::HeldTimer final : TimerSource {
  void cancel() override {
    cancelled = true;
    handler = nullptr;  // it holds the timer's owner
  }
  bool cancelled = false;
  std::function<void()> handler;
};

std::shared_ptr<SerialQueue> SpyDispatch::serialQueue(std::string label) {
  return inner_->serialQueue(std::move(label));
}

std::shared_ptr<TimerSource> SpyDispatch::repeatingTimer(std::shared_ptr<SerialQueue> queue,
                                                         std::chrono::nanoseconds firstAfter,
                                                         std::chrono::nanoseconds interval,
                                                         std::function<void()> handler) {
  // Noted before the choice below, so timers passed on to the inner dispatch are recorded as well.
  intervals.push_back(interval);
  timerQueues.push_back(queue->label());
  if (!holdTimers) return inner_->repeatingTimer(std::move(queue), firstAfter, interval, std::move(handler));
  auto t = std::make_shared<HeldTimer>();
  t->handler = std::move(handler);
  held_.push_back(t);
  return t;
}

// Handlers run directly in the caller, not through the timer's queue.
int SpyDispatch::fire() {
  int fired = 0;
  for (const auto& t : held_) {
    if (t->cancelled || !t->handler) continue;
    auto handler = t->handler;  // a copy: the firing may cancel its own timer
    handler();
    ++fired;
  }
  return fired;
}

bool SpyDispatch::heldTimerCancelled() const {
  for (const auto& t : held_)
    if (!t->cancelled) return false;
  // With no held timer at all the answer is false, so a test cannot pass because no timer was
  // made.
  return !held_.empty();
}

void SpyDispatch::cancelHeld() {
  for (const auto& t : held_) t->cancel();
}

void EngineTest::SetUp() {
  // In this style the child runs the test again from its beginning in a new process, so a name
  // made from the process id would differ between parent and child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Named after the child's output file, so a death test's child writes
  // where the test looks.
  out = childOutput.path() + ".mp4";
}

void EngineTest::TearDown() {
  // Timers, tasks and callbacks hold the recorder; a test may end mid-recording.
  spy->cancelHeld();
  dispatch->abandon();
  rec.reset();
  std::filesystem::remove(out);
}

void EngineTest::makeRecorder(std::int64_t w, std::int64_t h, std::int64_t fps) {
  auto made = Recorder::make(spy, media, out, w, h, fps);
  // A failed assertion leaves only this function; the calling test goes on.
  ASSERT_TRUE(made.ok()) << made.error().description;
  rec = made.value();
}

void EngineTest::startOnly() {
  CapturedStdout quiet;
  // The queue is not drained, so a test can pause, stop or move the clock before the session
  // begins.
  rec->start(service, DisplayFilter{}, StreamConfiguration{});
}

void EngineTest::startRecording() {
  CapturedStdout quiet;  // the "started" line
  rec->start(service, DisplayFilter{}, StreamConfiguration{});
  // Runs the start completion, which sets t0, while the output is still captured.
  dispatch->drain();
}

void EngineTest::deliver(PixelBufferRef frame, FrameStatus status) {
  stream().deliver(sim::screenSample(std::move(frame), status));
  dispatch->drain();
}

void EngineTest::tickAt(double e) {
  // With t0 at 1000, tickAt(0.5) sets the clock to 1000.5.
  dispatch->setNow(t0() + e);
  RecorderPeer::tick(*rec);
}

std::vector<std::int64_t> EngineTest::appendedIndices() {
  std::vector<std::int64_t> indices;
  for (const auto& a : writer().appended) {
    // The value is a frame index only if the timescale is the rate: at 30 fps, value 15 means 0.5
    // s.
    EXPECT_EQ(a.time.timescale, rec->fps);
    indices.push_back(a.time.value);
  }
  return indices;
}

}  // namespace dovrin::rec::test
