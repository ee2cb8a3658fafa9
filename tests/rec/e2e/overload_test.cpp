// SPDX-License-Identifier: GPL-2.0-or-later
// The built recorder with its encoder starved of CPU, against a screen that
// shows its own clock: the file keeps time, no index is missing, and every
// picture that enters the video was fresh when it did.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rec/e2e/recording.h"
#include "support/process.h"
#include "support/scheduling_probe.h"
#include "support/test_windows.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using dovrin::test::Json;
using dovrin::test::Recording;
using dovrin::test::SchedulingProbe;
using dovrin::test::ScratchDir;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280, kHeight = 720, kFps = 30;
// What clock-code paints: 24 bits of the monotonic clock in milliseconds.
constexpr int kBits = 24, kBlock = 32;
constexpr std::int64_t kClockWrap = std::int64_t{1} << kBits;

std::int64_t clockMilliseconds(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % kClockWrap;
}

// a − b on the wrapping clock, in milliseconds.
std::int64_t clockDifference(std::int64_t a, std::int64_t b) {
  std::int64_t d = (a - b) % kClockWrap;
  if (d > kClockWrap / 2) d -= kClockWrap;
  if (d < -kClockWrap / 2) d += kClockWrap;
  return d;
}

// Takes CPU from the recorder's encoder alone: its threads are moved to one
// core, lowered in priority, and two busy loops run on that core beside them.
// Capture and pacing keep their share, as on a machine where only encoding is
// too slow for the picture size.
class EncoderStarver {
 public:
  explicit EncoderStarver(pid_t recorder) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(recorder) + "/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name != "dovrin-x264" && name != "dovrin-encoder") continue;
      const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
      if (sched_setaffinity(tid, sizeof one, &one) == 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 10) == 0)
        ++starved_;
    }
    for (int i = 0; i < 2; ++i)
      spinners_.emplace_back([this, one] {
        sched_setaffinity(0, sizeof one, &one);
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~EncoderStarver() { release(); }
  void release() {
    stop_ = true;
    for (auto& t : spinners_)
      if (t.joinable()) t.join();
  }
  int starvedThreads() const { return starved_; }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
  int starved_ = 0;
};

// The clock shown by a picture of the code, given the grey level of each of
// its pixels; none where the code is damaged.
std::optional<std::int64_t> decodeClock(const std::function<int(int x, int y)>& grey) {
  // The middle of a block, clear of the edges that compression blurs.
  const auto level = [&](int bit, int row) {
    int sum = 0;
    for (int y = kBlock / 4; y < 3 * kBlock / 4; ++y)
      for (int x = kBlock / 4; x < 3 * kBlock / 4; ++x) sum += grey(bit * kBlock + x, row * kBlock + y);
    return sum / (kBlock * kBlock / 4);
  };
  std::int64_t value = 0;
  for (int bit = 0; bit < kBits; ++bit) {
    const int one = level(bit, 0), zero = level(bit, 1);
    if (std::abs(one - zero) < 96) return std::nullopt;
    value = value << 1 | (one > zero ? 1 : 0);
  }
  return value;
}

// The clock read from each frame of the file; none where the code is damaged.
std::vector<std::optional<std::int64_t>> readClocks(const std::filesystem::path& file) {
  const int w = kBits * kBlock, h = 2 * kBlock;
  const auto r = dovrin::test::runToEnd(
      {"ffmpeg", "-v", "error", "-i", file.string(), "-vf",
       "crop=" + std::to_string(w) + ":" + std::to_string(h) + ":0:0,format=gray", "-f", "rawvideo", "-"},
      {}, 120s);
  std::vector<std::optional<std::int64_t>> clocks;
  const std::size_t frameBytes = static_cast<std::size_t>(w) * h;
  for (std::size_t at = 0; at + frameBytes <= r.out.size(); at += frameBytes) {
    const auto* f = reinterpret_cast<const std::uint8_t*>(r.out.data() + at);
    clocks.push_back(decodeClock([&](int x, int y) { return f[y * w + x]; }));
  }
  return clocks;
}

// The clock as the screen shows it now, read back from the X server.
std::optional<std::int64_t> clockOnScreen(dovrin::test::TestDisplay& display) {
  const int w = kBits * kBlock, h = 2 * kBlock;
  xcb_connection_t* c = display.get();
  const dovrin::test::XReply<xcb_get_image_reply_t> image(
      xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, display.root(), 0, 0, w, h, ~0u), nullptr));
  if (!image || xcb_get_image_data_length(image.get()) < w * h * 4) return std::nullopt;
  const std::uint8_t* pixels = xcb_get_image_data(image.get());
  return decodeClock([&](int x, int y) { return pixels[(y * w + x) * 4 + 1]; });  // green: the code is grey
}

// The top-level windows the server shows now.
int viewableWindows(dovrin::test::TestDisplay& display) {
  xcb_connection_t* c = display.get();
  const dovrin::test::XReply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(c, xcb_query_tree(c, display.root()), nullptr));
  if (!tree) return 0;
  int shown = 0;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) shown += display.viewable(children[i]);
  return shown;
}

class StarvedEncoder : public dovrin::test::XvfbSuite {
 public:
  static void SetUpTestSuite() { startServer({kWidth, kHeight}); }

 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    if (IsSkipped()) return;
    if (!dovrin::test::onPath("ffprobe") || !dovrin::test::onPath("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  }

  ScratchDir dir;
};

// Catches a writer that lets a slow encoder hold up the timeline: a file
// shorter than the recording, frames that show the screen ever later than
// their times, and frames due at the stop that never reach the file.
// What the video may show: a picture enters at most kFreshness after it was
// on screen; it then stands for the frames that follow while the encoder is
// busy with it, as long as one picture takes that encoder. Both bounds widen
// by the time the machine kept a waiting thread back over the span they
// bound, as the probe saw it: the clock's painter, the X server and the
// recorder wait as long on a loaded machine.
TEST_F(StarvedEncoder, FileKeepsTimeAndPicturesEnterFresh) {
  auto pattern = dovrin::test::ChildProcess::spawn({MOVING_PATTERN_PATH, "30", "40"});
  auto clock = dovrin::test::ChildProcess::spawn({CLOCK_CODE_PATH, std::to_string(kBlock)});
  ASSERT_TRUE(pattern && clock);
  auto display = dovrin::test::TestDisplay::connect();
  ASSERT_TRUE(display);
  ASSERT_TRUE(dovrin::test::TestDisplay::waitUntil(
      [&] { return viewableWindows(*display) >= 2 && clockOnScreen(*display); }, 30.0))
      << "the pattern and the clock did not come up";

  SchedulingProbe probe;
  const auto out = dir / "starved.mp4";
  const auto launched = Clock::now();
  Recording rec({"--out", out.string(), "--fps", std::to_string(kFps)});
  ASSERT_TRUE(rec.started()) << rec.process().out() << rec.process().err();
  // "started" is written just after the clock of the recording begins: frame k
  // is due no earlier than k / fps after this reading, and earlier by as long
  // as this thread was kept from waking to read it.
  const auto startedRead = Clock::now();
  const auto startRead = probe.worstWait(startedRead - 20ms, startedRead).count();
  EncoderStarver starver(rec.process().pid());
  ASSERT_GT(starver.starvedThreads(), 0) << "no encoder thread found to starve";
  rec.recordFor(6s);
  rec.send("stop");
  starver.release();
  ASSERT_EQ(rec.finish(), 0) << rec.process().err();

  const auto done = rec.eventsNamed("done");
  ASSERT_EQ(done.size(), 1u);
  const auto frames = done[0]["frames"].get<std::int64_t>();
  const double seconds = done[0]["seconds"].get<double>();
  // Frame k is due at k / fps and the last tick makes every due frame: seconds × fps, plus frame 0.
  EXPECT_GE(static_cast<double>(frames), seconds * kFps - 0.05);
  EXPECT_LE(static_cast<double>(frames), seconds * kFps + 1.05);

  const auto video = dovrin::test::probe(out);
  ASSERT_TRUE(video.readable);
  ASSERT_EQ(static_cast<std::int64_t>(video.frameTimes.size()), frames);
  for (std::size_t k = 0; k < video.frameTimes.size(); ++k)
    ASSERT_NEAR(video.frameTimes[k], static_cast<double>(k) / kFps, 0.25 / kFps) << "frame " << k;

  // A picture is captured at most one frame interval before the writer takes
  // it, and taken at the first due frame once the encoder is free: 3 frame
  // intervals, plus the clock's own period, the reading of "started" and the
  // painter's and X server's own delays. A writer that lets the timeline fall
  // behind is seconds late.
  constexpr std::int64_t kFreshness = 3 * 1000 / kFps + 100;
  // No frame shows the screen from after its time, beyond the tick that writes
  // it: a timeline that falls behind the clock shows ever later pictures.
  constexpr std::int64_t kTickSlack = 2 * 1000 / kFps + 30;

  const auto clocks = readClocks(out);
  ASSERT_EQ(static_cast<std::int64_t>(clocks.size()), frames);
  std::int64_t unreadable = 0, repeats = 0, pictures = 0, lateEntries = 0, earlyFrames = 0;
  std::int64_t worstEntry = 0, worstEntryBound = 0, worstLag = 0, worstAhead = 0, worstAheadBound = 0;
  std::string firstLate, firstEarly;
  std::int64_t previous = -1;  // the clock of the frame before; -1 when it was unreadable
  for (std::size_t k = 0; k < clocks.size(); ++k) {
    if (!clocks[k]) {
      ++unreadable;
      previous = -1;
      continue;
    }
    const auto dueAt = startedRead + std::chrono::milliseconds(static_cast<std::int64_t>(k) * 1000 / kFps);
    const std::int64_t lag = clockDifference(clockMilliseconds(dueAt), *clocks[k]);
    worstLag = std::max(worstLag, lag);
    if (lag < 0) {
      const std::int64_t ahead = -lag;
      const std::int64_t bound = kTickSlack + probe.heldBack(dueAt, dueAt + std::chrono::milliseconds(ahead)).count();
      if (ahead > worstAhead) worstAhead = ahead, worstAheadBound = bound;
      if (ahead > bound && earlyFrames++ == 0)
        firstEarly = "frame " + std::to_string(k) + ": " + std::to_string(ahead) + " ms ahead, bound " +
                     std::to_string(bound) + " ms";
    }
    if (previous == *clocks[k]) {
      ++repeats;
    } else if (k > 0) {  // frame 0 holds the first picture, captured before the clock began
      ++pictures;
      const std::int64_t bound =
          kFreshness + startRead + probe.heldBack(dueAt - std::chrono::milliseconds(lag), dueAt).count();
      if (lag > worstEntry) worstEntry = lag, worstEntryBound = bound;
      if (lag > bound && lateEntries++ == 0)
        firstLate = "frame " + std::to_string(k) + ": " + std::to_string(lag) + " ms late, bound " +
                    std::to_string(bound) + " ms";
    }
    previous = *clocks[k];
  }
  const auto captured = done[0]["fresh"].get<std::int64_t>();
  const auto heldBack = probe.heldBack(launched, Clock::now()).count();
  RecordProperty("frames", static_cast<int>(frames));
  RecordProperty("captured", static_cast<int>(captured));
  RecordProperty("repeated_frames", static_cast<int>(repeats));
  RecordProperty("worst_entry_lag_ms", static_cast<int>(worstEntry));
  RecordProperty("worst_entry_bound_ms", static_cast<int>(worstEntryBound));
  RecordProperty("worst_lag_ms", static_cast<int>(worstLag));
  RecordProperty("worst_ahead_ms", static_cast<int>(worstAhead));
  RecordProperty("held_back_ms", static_cast<int>(heldBack));
  EXPECT_LE(unreadable, frames / 20) << "the clock could not be read from most frames";
  EXPECT_GT(repeats, 0) << "the encoder kept up: it was not starved and the test shows nothing";
  EXPECT_GT(pictures, 0);
  EXPECT_EQ(lateEntries, 0) << "pictures entered the video late, first " << firstLate;
  EXPECT_EQ(earlyFrames, 0) << "frames show the screen from after their presentation time, first " << firstEarly;
  std::printf(
      "starved encoder: %lld frames for %.3f s, %lld captured, %lld repeated, %lld pictures (%.1f a second), "
      "worst lag on entry %lld ms (bound there %lld ms), worst lag %lld ms, worst ahead %lld ms (bound there %lld "
      "ms); the machine held a waiting thread back %lld ms in all, at most %lld ms at once\n",
      static_cast<long long>(frames), seconds, static_cast<long long>(captured), static_cast<long long>(repeats),
      static_cast<long long>(pictures), static_cast<double>(pictures) / seconds, static_cast<long long>(worstEntry),
      static_cast<long long>(worstEntryBound), static_cast<long long>(worstLag), static_cast<long long>(worstAhead),
      static_cast<long long>(worstAheadBound), static_cast<long long>(heldBack),
      static_cast<long long>(probe.worstWait().count()));
}

}  // namespace
