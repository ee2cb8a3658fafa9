// SPDX-License-Identifier: GPL-2.0-or-later
// Start, stop, the end of the file and the end of the process.
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine_fixture.h"
#include "rec/engine/signals.h"

namespace dovrin::rec::test {
namespace {

using test::PrintTo;

using namespace platform;
using ::testing::ExitedWithCode;

// Catches a stream opened with the wrong settings or callbacks, a session not at zero, or a wrong "started" line.
TEST_F(EngineTest, StartOpensTheStreamAndBeginsTheSessionAtZero) {
  makeRecorder(1280, 720, 30);
  StreamConfiguration cfg;
  cfg.width = 1280;
  cfg.height = 720;
  Window window;
  window.windowID = 7;
  CapturedStdout captured;
  rec->start(service, WindowFilter{window}, cfg);
  ASSERT_EQ(service.streams.size(), 1u);
  EXPECT_EQ(std::get<WindowFilter>(stream().filter).window.windowID, 7u);
  EXPECT_EQ(stream().configuration.width, 1280);
  EXPECT_EQ(stream().delegate.lock(), rec);
  EXPECT_EQ(stream().output.lock(), rec);
  EXPECT_EQ(stream().outputType, kStreamOutputTypeScreen);
  EXPECT_EQ(stream().queue, rec->q);
  EXPECT_EQ(stream().startCalls, 1);
  EXPECT_TRUE(RecorderPeer::snapshot(*rec).hasStream);
  EXPECT_FALSE(writer().started) << "the writer waits for the capture";
  EXPECT_FALSE(RecorderPeer::snapshot(*rec).t0);

  dispatch->advance(0.25);  // the start completion
  EXPECT_TRUE(writer().started);
  ASSERT_TRUE(writer().sessionStart);
  EXPECT_EQ(writer().sessionStart->value, 0);
  EXPECT_EQ(RecorderPeer::snapshot(*rec).t0, kStart);
  EXPECT_TRUE(RecorderPeer::snapshot(*rec).hasTimer);
  ASSERT_EQ(spy->intervals.size(), 1u);
  EXPECT_EQ(spy->intervals[0], std::chrono::milliseconds(16));
  EXPECT_EQ(spy->timerQueues[0], "dovrin-rec.write");
  const auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (Json{{"ev", "started"}, {"w", 1280}, {"h", 720}, {"fps", 30}}));
}

// Catches a pacing timer that does not follow the frame rate.
TEST_F(EngineTest, PacingTimerPeriodFollowsTheRate) {
  for (std::int64_t fps : {60, 30, 1}) {
    makeRecorder(16, 8, fps);
    startRecording();
  }
  using std::chrono::milliseconds;
  EXPECT_EQ(spy->intervals,
            (std::vector<std::chrono::nanoseconds>{milliseconds(8), milliseconds(16), milliseconds(500)}));
}

// Catches a stop sequence that runs twice, leaves the timer running or waits on the capture.
TEST_F(EngineTest, StopSequenceRunsOnce) {
  makeRecorder();
  startRecording();
  deliver(image(16, 8));
  writer().finishDelay = std::nullopt;
  stream().stopError = Error{"already stopped"};
  CapturedStdout captured;
  rec->stop();
  rec->stop();
  dispatch->drain();
  rec->stop();
  dispatch->drain();
  EXPECT_EQ(stream().stopCalls, 1);
  EXPECT_TRUE(writer().inputFinished);
  EXPECT_EQ(writer().finishCalls, 1);
  EXPECT_TRUE(spy->heldTimerCancelled());
  EXPECT_TRUE(captured.lines().empty()) << "a failed capture stop is not reported";
}

// A recording with one image, stopped at effective time `e`: the file then holds frames 0 to 30 × e.
class Ending : public EngineTest {
 protected:
  void recordUntil(double e) {
    makeRecorder();
    startRecording();
    deliver(image(16, 8));
    dispatch->setNow(t0() + e);
  }
};

// Catches more than one "done" line, or a "done" line with wrong fields.
TEST_F(Ending, OneDoneWhateverTheNumberOfStops) {
  recordUntil(1.0);
  EXPECT_EXIT(
      {
        sendStdoutToChildFile();
        rec->stop();
        rec->stop();
        dispatch->drain();
        rec->stop();
        dispatch->drain();
      },
      ExitedWithCode(0), ::testing::IsEmpty());
  const auto lines = childLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (Json{{"ev", "done"}, {"frames", 31}, {"fresh", 1}, {"seconds", 1.0}, {"w", 16}, {"h", 8}}));
}

// Catches a stream failure that ends the process or loses the file instead of finishing it.
TEST_F(Ending, StreamErrorIsReportedAndTheFileStillFinished) {
  recordUntil(2.5);
  EXPECT_EXIT(
      {
        sendStdoutToChildFile();
        stream().stopWithError(Error{"the display went away"});
        rec->stop();  // the host's own stop right after
        dispatch->drain();
      },
      ExitedWithCode(0), ::testing::IsEmpty());
  const auto lines = childLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (Json{{"ev", "error"}, {"code", "failed"}, {"msg", "the display went away"}}));
  EXPECT_EQ(lines[1]["ev"], "done");
  EXPECT_EQ(lines[1]["frames"], 76);
}

// Catches a stop while paused that writes frames for the paused time, or a "seconds" without the open pause.
TEST_F(Ending, StopWhilePausedAddsNoFrameAndCountsTheOpenPause) {
  recordUntil(2.0);
  {
    CapturedStdout quiet;
    RecorderPeer::tick(*rec);
  }
  ASSERT_EQ(writer().appended.size(), 61u);
  rec->pause();
  dispatch->setNow(t0() + 5.0);
  EXPECT_EXIT(
      {
        sendStdoutToChildFile();
        rec->stop();
        dispatch->drain();
      },
      ExitedWithCode(0), ::testing::IsEmpty());
  const auto lines = childLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["frames"], 61);
  EXPECT_DOUBLE_EQ(lines[0]["seconds"].get<double>(), 5.0);
}

// Catches SIGPIPE killing the process when the host has gone: the recording must still be finished.
TEST_F(Ending, VanishedHostDoesNotKillTheRecording) {
  recordUntil(1.97);  // the last tick reaches 60 frames and writes a stats line
  EXPECT_EXIT(
      {
        ignoreBrokenPipe();
        int ends[2];
        if (::pipe(ends) != 0) std::abort();
        ::close(ends[0]);
        ::dup2(ends[1], STDOUT_FILENO);
        rec->stop();
        dispatch->drain();
      },
      ExitedWithCode(0), ::testing::IsEmpty());
}

struct FailureCase {
  const char* name;
  std::optional<Error> refuseOutput;
  std::optional<Error> startError;
  bool writerRefusesStart = false;
  bool writerFailsFinish = false;
  std::optional<Error> writerError;
  const char* code;
  const char* msg;
};

class Failures : public EngineTest, public ::testing::WithParamInterface<FailureCase> {};

// Catches a failure reported with the wrong code or message, as success, or after a "started" or "done" line.
TEST_P(Failures, EndWithOneErrorLineAndStatusTwo) {
  const auto& c = GetParam();
  makeRecorder();
  service.refuseOutput = c.refuseOutput;
  service.startError = c.startError;
  media->writers.back()->refuseStart = c.writerRefusesStart;
  media->writers.back()->startError = c.writerError;
  media->writers.back()->finishFails = c.writerFailsFinish;
  media->writers.back()->finishError = c.writerError;
  EXPECT_EXIT(
      {
        sendStdoutToChildFile();
        rec->start(service, DisplayFilter{}, StreamConfiguration{});
        dispatch->drain();
        deliver(image(16, 8));
        dispatch->setNow(kStart + 1.0);
        rec->stop();
        dispatch->drain();
      },
      ExitedWithCode(2), ::testing::IsEmpty());
  auto lines = childLines();
  ASSERT_FALSE(lines.empty());
  const Json last = lines.back();
  EXPECT_EQ(last, (Json{{"ev", "error"}, {"code", c.code}, {"msg", c.msg}}));
  lines.pop_back();
  EXPECT_TRUE(linesWithEv(lines, "done").empty());
  EXPECT_TRUE(linesWithEv(lines, "error").empty());
  if (!c.writerFailsFinish) {
    EXPECT_TRUE(lines.empty()) << "nothing before a failed start, \"started\" included";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Failures,
    ::testing::Values(
        FailureCase{"UserDeclined",
                    {},
                    Error{ErrorCode::userDeclined, "The user declined TCCs for application"},
                    false,
                    false,
                    {},
                    "denied",
                    "The user declined TCCs for application"},
        FailureCase{"CaptureFailedToStart", {}, Error{"no display"}, false, false, {}, "failed", "no display"},
        FailureCase{"OutputRefused", Error{"cannot add output"}, {}, false, false, {}, "failed", "cannot add output"},
        FailureCase{"WriterRefusesToStart", {}, {}, true, false, Error{"disk full"}, "failed", "Optional(disk full)"},
        FailureCase{"WriterRefusesToStartWithoutError", {}, {}, true, false, {}, "failed", "nil"},
        FailureCase{
            "WriterFailsToFinish", {}, {}, false, true, Error{"write error"}, "failed", "Optional(write error)"},
        FailureCase{"WriterFailsToFinishWithoutError", {}, {}, false, true, {}, "failed", "nil"}),
    CaseName{});

// Catches a writer failure (a full disk) said only when the host stops, or
// said twice: the next tick reports it, the recording stops by itself, and
// the finish adds no second line.
TEST_F(EngineTest, WriterFailingWhileRecordingIsReportedAtOnceAndOnce) {
  makeRecorder();
  startRecording();
  EXPECT_EXIT(
      {
        sendStdoutToChildFile();
        deliver(image(16, 8));
        tickAt(0.5);
        media->writers.back()->failWhileWriting(Error{"No space left on device"});
        tickAt(0.6);
        dispatch->drain();
      },
      ExitedWithCode(2), ::testing::IsEmpty());
  const auto lines = childLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (Json{{"ev", "error"}, {"code", "failed"}, {"msg", "Optional(No space left on device)"}}));
  EXPECT_EQ(linesWithEv(lines, "error").size(), 1u);
  EXPECT_TRUE(linesWithEv(lines, "done").empty());
}

// A recording stopped before its file holds a frame, on a clock that runs by
// itself: when the capture starts, when the stop, the first picture and the
// end of the stream come, in seconds after start().
struct FirstPictureCase {
  const char* name;
  double captureStartsAt;
  std::optional<double> stopAt;
  std::optional<double> pictureAt;
  std::optional<double> streamEndsAt;
  int status;
  std::int64_t frames;  // in "done"
  double seconds;       // in "done"
  const char* msg;      // of the last "error" line
};

class FirstPicture : public EngineTest, public ::testing::WithParamInterface<FirstPictureCase> {};

// Catches "done" for a file without a frame, a stop that does not wait for the
// first picture, a wait without bound, and an empty file left behind.
TEST_P(FirstPicture, StopWaitsBoundedForItOrFailsLeavingNoFile) {
  const auto& c = GetParam();
  spy->holdTimers = false;
  makeRecorder();
  std::ofstream(out) << "";  // what the real writer has created by now
  service.startDelay = c.captureStartsAt;
  EXPECT_EXIT(
      {
        sendStdoutToChildFile();
        rec->start(service, DisplayFilter{}, StreamConfiguration{});
        if (c.stopAt) dispatch->after(*c.stopAt, [this] { rec->stop(); });
        if (c.pictureAt) dispatch->after(*c.pictureAt, [this] { stream().deliver(sim::screenSample(image(16, 8))); });
        if (c.streamEndsAt)
          dispatch->after(*c.streamEndsAt, [this] { stream().stopWithError(Error{"the window went away"}); });
        dispatch->advance(30);
        std::abort();  // the process ends before, one way or the other
      },
      ExitedWithCode(c.status), ::testing::IsEmpty());
  const auto lines = childLines();
  ASSERT_FALSE(lines.empty());
  const Json& last = lines.back();
  if (c.status == 0) {
    EXPECT_EQ(last["ev"], "done");
    EXPECT_EQ(last["frames"], c.frames);
    EXPECT_DOUBLE_EQ(last["seconds"].get<double>(), c.seconds);
    EXPECT_TRUE(std::filesystem::exists(out));
  } else {
    EXPECT_EQ(last, (Json{{"ev", "error"}, {"code", "failed"}, {"msg", c.msg}}));
    EXPECT_FALSE(std::filesystem::exists(out)) << "an empty file is left behind";
    EXPECT_TRUE(linesWithEv(lines, "done").empty());
  }
}

constexpr const char* kNoPicture = "nothing was captured: no picture came within 2 seconds of the stop";
constexpr const char* kEnded = "nothing was captured: the capture ended before its first picture";

INSTANTIATE_TEST_SUITE_P(Cases, FirstPicture,
                         ::testing::Values(
                             // The picture stands for the time up to the stop, frames 0 to 15.
                             FirstPictureCase{"PictureAfterTheStop", 0.0, 0.5, 0.8, {}, 0, 16, 0.5, ""},
                             FirstPictureCase{"StopBeforeTheCaptureStarted", 0.3, 0.0, 0.4, {}, 0, 1, 0.0, ""},
                             FirstPictureCase{"PictureTooLate", 0.0, 0.5, 2.6, {}, 2, 0, 0, kNoPicture},
                             FirstPictureCase{"NoPictureAtAll", 0.0, 0.5, {}, {}, 2, 0, 0, kNoPicture},
                             FirstPictureCase{"CaptureNeverStarts", 10.0, 0.1, {}, {}, 2, 0, 0, kNoPicture},
                             FirstPictureCase{"StreamEndsBeforeItsFirstPicture", 0.0, {}, {}, 0.5, 2, 0, 0, kEnded},
                             FirstPictureCase{"StreamEndsAfterItsFirstPicture", 0.0, {}, 0.2, 0.5, 0, 16, 0.5, ""}),
                         CaseName{});

}  // namespace
}  // namespace dovrin::rec::test
