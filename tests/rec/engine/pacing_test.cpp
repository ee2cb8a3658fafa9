// SPDX-License-Identifier: GPL-2.0-or-later
// Fixed-rate pacing and pause accounting, on a clock moved by hand.
#include <numeric>

#include "engine_fixture.h"

namespace dovrin::rec::test {
namespace {

using test::PrintTo;

using namespace platform;

std::vector<std::int64_t> iota(std::int64_t n) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

struct DueCase {
  const char* name;
  std::int64_t fps;
  double effective;
  std::int64_t written;
};

class FramesDue : public EngineTest, public ::testing::WithParamInterface<DueCase> {};

// Catches rounding or flooring of fps × E where truncation is meant, and a timeline that does not start at 0.
TEST_P(FramesDue, OneTickWritesEveryIndexUpToTheTruncatedTarget) {
  const auto& c = GetParam();
  makeRecorder(16, 8, c.fps);
  startRecording();
  const auto frame = image(16, 8);
  deliver(frame);
  {
    CapturedStdout quiet;
    tickAt(c.effective);
  }
  EXPECT_EQ(RecorderPeer::snapshot(*rec).written, c.written);
  EXPECT_EQ(appendedIndices(), iota(c.written));
  for (const auto& a : writer().appended) EXPECT_EQ(a.buffer, frame) << "the slot's image itself";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FramesDue,
    ::testing::Values(DueCase{"TenSeconds", 30, 10.0, 301}, DueCase{"JustBeforeTheNextFrame", 30, 10.0333, 301},
                      DueCase{"NextFrame", 30, 10.034, 302}, DueCase{"TruncationNotRounding", 30, 1.999, 60},
                      DueCase{"FirstImageHalfASecondLate", 30, 0.5, 16},
                      DueCase{"SlightlyNegativeMakesFrameZeroDue", 30, -0.02, 1},
                      DueCase{"OneFrameIntervalEarlyWritesNothing", 4, -0.25, 0},
                      DueCase{"MoreThanOneIntervalEarlyWritesNothing", 30, -0.04, 0}, DueCase{"OneFps", 1, 2.5, 3}),
    CaseName{});

// Catches a first image that starts the video late instead of filling the time before it.
TEST_F(EngineTest, FirstImageFillsFromZeroAtTheNextTimerTick) {
  spy->holdTimers = false;
  makeRecorder(16, 8, 30);
  startRecording();
  dispatch->advance(0.5);
  EXPECT_TRUE(writer().appended.empty()) << "nothing before the first image";
  const auto frame = image(16, 8);
  deliver(frame);
  {
    CapturedStdout quiet;
    dispatch->advance(0.016);  // the next firing, at E = 0.512
  }
  EXPECT_EQ(appendedIndices(), iota(16));
  for (const auto& a : writer().appended) EXPECT_EQ(a.buffer, frame);
}

// Catches due frames dropped while the input is busy.
TEST_F(EngineTest, InputNotReadyDefersWithoutLosingAnIndex) {
  makeRecorder();
  startRecording();
  deliver(image(16, 8));
  writer().notReadyQueries = 3;
  CapturedStdout quiet;
  for (double e : {0.1, 0.2, 0.3}) tickAt(e);
  EXPECT_TRUE(writer().appended.empty());
  tickAt(0.41);
  EXPECT_EQ(appendedIndices(), iota(13));
}

// Catches a refused append counted as written, which would skip an index.
TEST_F(EngineTest, RefusedAppendIsOfferedAgain) {
  makeRecorder();
  startRecording();
  deliver(image(16, 8));
  writer().refuseAppends = 1;
  CapturedStdout quiet;
  tickAt(0.1);
  EXPECT_EQ(RecorderPeer::snapshot(*rec).written, 0);
  tickAt(0.2);
  EXPECT_EQ(appendedIndices(), iota(7));
}

// Catches stats lines at the wrong counts, without the repeat, or with the wrong fields.
TEST_F(EngineTest, StatsAtEveryMultipleOfTwiceTheRateRepeatedByTheNextTick) {
  makeRecorder();
  startRecording();
  deliver(image(16, 8));
  deliver(image(16, 8));
  CapturedStdout captured;
  for (double e : {0.0, 1.95, 1.97, 1.99, 2.0, 3.99}) tickAt(e);
  const auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::int64_t frames[] = {60, 60, 120};
  const double times[] = {1.97, 1.99, 3.99};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["ev"], "stats");
    EXPECT_EQ(lines[i]["frames"], frames[i]);
    EXPECT_EQ(lines[i]["fresh"], 2);
    EXPECT_NEAR(lines[i]["t"].get<double>(), times[i], 1e-9);
    EXPECT_EQ(lines[i].size(), 4u);
  }
  const double t = lines[0]["t"];
  EXPECT_GE(t, 59.0 / 30);
  EXPECT_LT(t, 60.0 / 30);
}

// Catches a stats line skipped when a tick has an image but appends nothing while no frame is written yet.
TEST_F(EngineTest, StatsWithZeroFramesWhileTheInputHoldsBack) {
  makeRecorder();
  startRecording();
  deliver(image(16, 8));
  writer().ready = false;
  CapturedStdout captured;
  tickAt(0.5);
  const auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["frames"], 0);
  EXPECT_EQ(lines[0]["fresh"], 1);
}

// Catches ticks that write or report with an empty slot, while paused, or after the stop sequence.
TEST_F(EngineTest, NoFramesAndNoStatsWhileEmptyPausedOrFinished) {
  makeRecorder();
  startRecording();
  writer().finishDelay = std::nullopt;
  CapturedStdout captured;
  tickAt(0.0);  // empty slot
  deliver(image(16, 8));
  dispatch->setNow(t0() + 1.0);
  rec->pause();
  tickAt(2.0);
  rec->resume();
  rec->stop();
  dispatch->drain();  // the stop sequence: its last tick writes what is due by now
  const auto writtenByStop = writer().appended.size();
  EXPECT_EQ(writtenByStop, 31u);
  EXPECT_TRUE(spy->heldTimerCancelled());
  tickAt(10.0);
  EXPECT_EQ(spy->fire(), 0) << "the timer is cancelled";
  EXPECT_EQ(writer().appended.size(), writtenByStop);
  EXPECT_TRUE(captured.lines().empty());
}

// Catches a pause that leaves a gap, a burst, or a jump in the presentation times.
TEST_F(EngineTest, PauseIsCutOutOfTheTimeline) {
  makeRecorder();
  startRecording();
  const auto before = image(16, 8, 1), during = image(16, 8, 2);
  deliver(before);
  CapturedStdout quiet;
  tickAt(4.0);
  ASSERT_EQ(writer().appended.size(), 121u);
  dispatch->setNow(t0() + 4.0);
  rec->pause();
  deliver(during);  // capture goes on while paused
  for (double at : {5.0, 9.0, 13.99}) {
    dispatch->setNow(t0() + at);
    RecorderPeer::tick(*rec);
  }
  EXPECT_EQ(writer().appended.size(), 121u);
  dispatch->setNow(t0() + 14.0);
  rec->resume();
  EXPECT_DOUBLE_EQ(RecorderPeer::snapshot(*rec).pausedTotal, 10.0);
  RecorderPeer::tick(*rec);
  EXPECT_EQ(writer().appended.size(), 121u) << "no burst for the paused time";
  dispatch->setNow(t0() + 14.5);
  RecorderPeer::tick(*rec);
  EXPECT_EQ(appendedIndices(), iota(136));
  EXPECT_EQ(writer().appended[121].buffer, during) << "the newest image captured while paused";
  EXPECT_EQ(RecorderPeer::snapshot(*rec).fresh, 2);
}

// Catches a repeated pause that moves the pause start, and a repeated or stray resume that adds time.
TEST_F(EngineTest, RepeatedPauseAndResumeChangeNothing) {
  makeRecorder();
  startRecording();
  rec->resume();
  EXPECT_FALSE(RecorderPeer::snapshot(*rec).paused);
  EXPECT_EQ(RecorderPeer::snapshot(*rec).pausedTotal, 0);
  dispatch->setNow(t0() + 4.0);
  rec->pause();
  dispatch->setNow(t0() + 6.0);
  rec->pause();
  EXPECT_TRUE(RecorderPeer::snapshot(*rec).paused);
  EXPECT_DOUBLE_EQ(RecorderPeer::snapshot(*rec).pausedAt, t0() + 4.0);
  dispatch->setNow(t0() + 14.0);
  rec->resume();
  dispatch->setNow(t0() + 16.0);
  rec->resume();
  EXPECT_FALSE(RecorderPeer::snapshot(*rec).paused);
  EXPECT_DOUBLE_EQ(RecorderPeer::snapshot(*rec).pausedTotal, 10.0);
}

// Catches a pause begun before the session that is counted only from t0, or a negative time that writes frames.
TEST_F(EngineTest, PauseBeforeTheSessionCountsWhole) {
  makeRecorder();
  service.startDelay = 2.0;
  startOnly();
  rec->pause();  // at 1000, before the capture has started
  {
    CapturedStdout quiet;
    dispatch->advance(2.0);
  }
  ASSERT_DOUBLE_EQ(t0(), kStart + 2.0);
  deliver(image(16, 8));
  dispatch->setNow(kStart + 5.0);
  rec->resume();
  EXPECT_DOUBLE_EQ(RecorderPeer::snapshot(*rec).pausedTotal, 5.0);

  CapturedStdout captured;
  RecorderPeer::tick(*rec);  // E = 3 - 5 = -2
  dispatch->setNow(kStart + 6.95);
  RecorderPeer::tick(*rec);  // E = -0.05
  EXPECT_TRUE(writer().appended.empty());
  dispatch->setNow(kStart + 7.0);
  RecorderPeer::tick(*rec);  // E = 0: frame 0
  EXPECT_EQ(appendedIndices(), iota(1));
  const auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["frames"], 0);
  EXPECT_DOUBLE_EQ(lines[0]["t"].get<double>(), -2.0);
  EXPECT_EQ(lines[1]["frames"], 0);
  EXPECT_NEAR(lines[1]["t"].get<double>(), -0.05, 1e-9);
}

// Catches a last tick before the session has begun that reads the absolute clock as recording time.
TEST_F(EngineTest, StopBeforeTheSessionWritesAndReportsNothing) {
  makeRecorder();
  service.startDelay = 5.0;
  startOnly();
  deliver(image(16, 8));
  writer().finishDelay = std::nullopt;
  CapturedStdout captured;
  rec->stop();
  dispatch->drain();
  EXPECT_TRUE(RecorderPeer::snapshot(*rec).finished);
  EXPECT_TRUE(writer().appended.empty());
  EXPECT_EQ(writer().finishCalls, 0) << "the stop waits for the session and its first picture";
  // The start completion; then the waiting stop writes the picture as frame 0 at time 0, and the timer's ticks nothing.
  dispatch->advance(5.0);
  EXPECT_EQ(spy->fire(), 2);
  EXPECT_EQ(appendedIndices(), iota(1));
  EXPECT_EQ(writer().finishCalls, 1);
  EXPECT_TRUE(writer().inputFinished);
  const auto lines = captured.lines();
  EXPECT_TRUE(linesWithEv(lines, "stats").empty());
  EXPECT_EQ(linesWithEv(lines, "started").size(), 1u);
}

// Catches pacing that follows the wall clock instead of the dispatch's monotonic one.
TEST_F(EngineTest, ClockIsTheDispatchClock) {
  makeRecorder();
  dispatch->setNow(123.25);
  EXPECT_EQ(RecorderPeer::now(*rec), 123.25);
}

}  // namespace
}  // namespace dovrin::rec::test
