// SPDX-License-Identifier: GPL-2.0-or-later
// The built recorder against a real X server (Xvfb with two RandR monitors),
// its files read back with ffprobe and ffmpeg.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "rec/e2e/recording.h"
#include "support/case_name.h"
#include "support/process.h"
#include "support/skip.h"
#include "support/test_windows.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using dovrin::test::Json;
using dovrin::test::Recording;
using dovrin::test::ScratchDir;
using dovrin::test::TestDisplay;
using dovrin::test::WindowSpec;

// One screen of 640 × 360; the two-monitor suite splits a wider one into two
// monitors side by side, 480 × 360 each, A the primary.
constexpr int kScreenWidth = 640, kScreenHeight = 360;
constexpr int kMonitorWidth = 480, kMonitorHeight = 360;
constexpr std::uint32_t kRed = 0xE02020, kGreen = 0x20C020, kBlue = 0x2040E0, kYellow = 0xE0E020, kMagenta = 0xD020D0,
                        kWhite = 0xF0F0F0, kBlack = 0x000000;

class RecorderEndToEnd : public dovrin::test::XvfbSuite {
 public:
  static void SetUpTestSuite() { startServer({kScreenWidth, kScreenHeight}); }

 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    if (IsSkipped()) return;
    if (!dovrin::test::onPath("ffprobe") || !dovrin::test::onPath("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    display = TestDisplay::connect();
    ASSERT_TRUE(display);
  }

  // Splits the screen into the two monitors; false when the server does not
  // apply them, so that the recorder still sees one display.
  bool twoMonitors() {
    if (listedDisplays() == 2) return true;
    // As a user would, with xrandr: A takes the screen's output, B has none.
    const std::string size = std::to_string(kMonitorWidth) + "/127x" + std::to_string(kMonitorHeight) + "/95";
    const auto a = dovrin::test::runToEnd({"xrandr", "--setmonitor", "DOVRIN-A", size + "+0+0", "screen"});
    const auto b = dovrin::test::runToEnd(
        {"xrandr", "--setmonitor", "DOVRIN-B", size + "+" + std::to_string(kMonitorWidth) + "+0", "none"});
    return a.status == 0 && b.status == 0 && listedDisplays() == 2;
  }

  std::size_t listedDisplays() {
    monitorA = display->atom("DOVRIN-A");
    monitorB = display->atom("DOVRIN-B");
    const auto r = dovrin::test::runToEnd({DOVRIN_REC_PATH, "list"});
    const Json listing = Json::parse(r.out, nullptr, false);
    return listing.is_object() ? listing["displays"].size() : 0;
  }

  xcb_window_t showWindow(WindowSpec look) {
    const xcb_window_t w = display->createWindow(look);
    EXPECT_TRUE(display->map(w));
    display->sync();
    return w;
  }

  // Moving content over the whole screen, for as long as the test runs.
  void startMovingPattern() {
    pattern = dovrin::test::ChildProcess::spawn({MOVING_PATTERN_PATH, "30", "40"});
    ASSERT_TRUE(pattern);
  }

  // Records `options` for `duration`, then stops; the finished run.
  std::unique_ptr<Recording> recordAndStop(std::vector<std::string> options, std::chrono::milliseconds duration) {
    auto rec = std::make_unique<Recording>(std::move(options));
    const auto started = rec->started();
    EXPECT_TRUE(started) << rec->process().out() << rec->process().err();
    if (!started) return rec;
    rec->recordFor(duration);
    rec->send("stop");
    EXPECT_EQ(rec->finish(), 0) << rec->process().err();
    return rec;
  }

  std::unique_ptr<TestDisplay> display;
  xcb_atom_t monitorA = 0, monitorB = 0;
  dovrin::test::ChildProcess pattern;
  ScratchDir dir;
};

// A wider screen split into two RandR monitors, on a server of its own.
class TwoMonitors : public RecorderEndToEnd {
 public:
  static void SetUpTestSuite() { startServer({2 * kMonitorWidth, kMonitorHeight}); }

 protected:
  void SetUp() override {
    RecorderEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!twoMonitors()) GTEST_SKIP() << "this X server does not apply RandR monitors (SetMonitor has no effect)";
  }
};

// Catches monitors or windows missing from the listing, windows that the
// filter should drop, and wrong geometry.
TEST_F(TwoMonitors, ListReportsBothMonitorsAndTheListedWindows) {
  WindowSpec big;
  big.x = 520, big.y = 40, big.width = 300, big.height = 200;
  big.netWmName = "Büyük pencere";
  big.pid = 424242;
  const xcb_window_t bigWindow = showWindow(big);
  WindowSpec small;
  small.x = 10, small.y = 10, small.width = 50, small.height = 40;
  const xcb_window_t smallWindow = showWindow(small);

  const auto r = dovrin::test::runToEnd({DOVRIN_REC_PATH, "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json listing = Json::parse(r.out);
  EXPECT_EQ(listing["granted"], true);
  EXPECT_EQ(listing["displays"],
            Json::parse("[{\"id\":" + std::to_string(monitorA) + R"(,"x":0.0,"y":0.0,"w":480,"h":360,"scale":1.0},)" +
                        "{\"id\":" + std::to_string(monitorB) + R"(,"x":480.0,"y":0.0,"w":480,"h":360,"scale":1.0}])"));
  bool sawBig = false;
  for (const auto& w : listing["windows"]) {
    EXPECT_NE(w["id"], smallWindow) << "a 50 × 40 window is not listed";
    EXPECT_GE(w["w"].get<double>(), 80.0);
    EXPECT_GE(w["h"].get<double>(), 60.0);
    if (w["id"] != bigWindow) continue;
    sawBig = true;
    EXPECT_EQ(w["title"], "Büyük pencere");
    EXPECT_EQ(w["pid"], 424242);
    EXPECT_EQ(w["x"], 520.0);
    EXPECT_EQ(w["y"], 40.0);
    EXPECT_EQ(w["w"], 300.0);
    EXPECT_EQ(w["h"], 200.0);
  }
  EXPECT_TRUE(sawBig) << listing.dump();
}

// Catches a wrong "started" line, missing or misplaced stats, a "done" line
// whose count differs from the file, and gaps or repeats in the timeline.
TEST_F(RecorderEndToEnd, ThreeSecondDisplayRecording) {
  startMovingPattern();
  const auto out = dir / "three.mp4";
  auto rec = recordAndStop({"--out", out.string()}, 3s);
  const auto started = rec->eventsNamed("started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], Json::parse(R"({"ev":"started","w":640,"h":360,"fps":30})"));
  for (const auto& s : rec->eventsNamed("stats")) {
    EXPECT_EQ(s["frames"].get<std::int64_t>() % 60, 0) << s;
    EXPECT_TRUE(s["t"].is_number_float());
  }
  EXPECT_FALSE(rec->eventsNamed("stats").empty());
  const auto done = rec->eventsNamed("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(rec->events().back(), done[0]);
  EXPECT_EQ(done[0]["w"], 640);
  EXPECT_EQ(done[0]["h"], 360);
  EXPECT_EQ(rec->process().err(), "") << "a server with every extension leaves nothing to say";

  const auto video = dovrin::test::probe(out);
  ASSERT_TRUE(video.readable);
  EXPECT_EQ(video.streams, 1);
  EXPECT_EQ(video.codec, "h264");
  EXPECT_EQ(video.width, 640);
  EXPECT_EQ(video.height, 360);
  EXPECT_EQ(static_cast<std::int64_t>(video.frameTimes.size()), done[0]["frames"].get<std::int64_t>());
  EXPECT_NEAR(static_cast<double>(video.frameTimes.size()) / 30.0, done[0]["seconds"].get<double>(), 1.5 / 30);
  for (std::size_t k = 0; k < video.frameTimes.size(); ++k)
    ASSERT_NEAR(video.frameTimes[k], static_cast<double>(k) / 30.0, 0.25 / 30) << "frame " << k;
}

struct OptionCase {
  const char* name;
  std::vector<std::string> options;  // {W} stands for the target window
  std::int64_t w, h, fps;
  // Lays out the windows; returns the window that {W} names.
  std::function<xcb_window_t(TestDisplay&)> scene;
  // Checks the last frame.
  std::function<void(const std::vector<std::uint8_t>& rgb, std::int64_t w)> check;
};

xcb_window_t plainWindow(TestDisplay& d, int x, int y, int w, int h, std::uint32_t colour,
                         std::optional<std::uint32_t> pid = std::nullopt) {
  WindowSpec s;
  s.x = x, s.y = y, s.width = w, s.height = h, s.color = colour, s.pid = pid;
  const xcb_window_t win = d.createWindow(s);
  EXPECT_TRUE(d.map(win));
  d.sync();
  return win;
}

void expectColour(const std::vector<std::uint8_t>& rgb, std::int64_t width, std::int64_t x, std::int64_t y,
                  std::uint32_t colour) {
  const auto p = dovrin::test::pixel(rgb, width, x, y);
  EXPECT_TRUE(dovrin::test::near(p, colour)) << "(" << x << "," << y << ") is " << p.r << "," << p.g << "," << p.b;
}

class RecorderOptions : public RecorderEndToEnd, public testing::WithParamInterface<OptionCase> {};

// Catches an option that does not reach the capture: each output has the size
// the arithmetic gives and, where it shows, the content the option chose.
TEST_P(RecorderOptions, GiveTheSizeAndContentTheyAskFor) {
  const auto& c = GetParam();
  const xcb_window_t target = c.scene ? c.scene(*display) : 0;
  std::vector<std::string> options{"--out", (dir / "option.mp4").string()};
  for (std::string o : c.options) {
    if (o == "{W}") o = std::to_string(target);
    options.push_back(o);
  }
  auto rec = recordAndStop(options, 1500ms);
  const auto started = rec->eventsNamed("started");
  ASSERT_EQ(started.size(), 1u) << rec->process().out();
  EXPECT_EQ(started[0]["w"], c.w);
  EXPECT_EQ(started[0]["h"], c.h);
  EXPECT_EQ(started[0]["fps"], c.fps);

  const auto video = dovrin::test::probe(dir / "option.mp4");
  ASSERT_TRUE(video.readable);
  EXPECT_EQ(video.width, c.w);
  EXPECT_EQ(video.height, c.h);
  ASSERT_GE(video.frameTimes.size(), 2u);
  const double spacing = video.frameTimes[1] - video.frameTimes[0];
  EXPECT_NEAR(spacing, 1.0 / static_cast<double>(c.fps), 0.25 / static_cast<double>(c.fps));
  if (c.check) {
    const auto last = static_cast<std::int64_t>(video.frameTimes.size()) - 1;
    const auto rgb = dovrin::test::frameRgb(dir / "option.mp4", last);
    ASSERT_EQ(rgb.size(), static_cast<std::size_t>(c.w * c.h * 3));
    c.check(rgb, c.w);
  }
}

// A white window with the pointer resting over its middle.
xcb_window_t whiteWindowUnderPointer(TestDisplay& d) {
  plainWindow(d, 100, 100, 300, 200, kWhite);
  d.warpPointer(250, 200);
  d.sync();
  return xcb_window_t{0};
}

// A red window over the whole screen: any of the display in the output shows red.
xcb_window_t redScreen(TestDisplay& d) {
  return plainWindow(d, 0, 0, kScreenWidth, kScreenHeight, kRed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecorderOptions,
    testing::Values(
        // Blue is covered entirely by yellow, yet a window recording shows blue.
        OptionCase{"coveredWindow",
                   {"--window", "{W}"},
                   160,
                   120,
                   30,
                   [](TestDisplay& d) {
                     const auto blue = plainWindow(d, 100, 100, 160, 120, kBlue);
                     const auto yellow = plainWindow(d, 80, 80, 240, 200, kYellow);
                     d.raise(yellow);
                     d.sync();
                     return blue;
                   },
                   [](const auto& rgb, std::int64_t w) {
                     expectColour(rgb, w, 10, 10, kBlue);
                     expectColour(rgb, w, 80, 60, kBlue);
                     expectColour(rgb, w, 150, 110, kBlue);
                   }},
        OptionCase{"excludedProcessLeftOut",
                   {"--exclude-pid", "424243"},
                   640,
                   360,
                   30,
                   [](TestDisplay& d) {
                     plainWindow(d, 40, 40, 200, 150, kMagenta, 424243);
                     plainWindow(d, 300, 40, 120, 100, kGreen, 424244);
                     return xcb_window_t{0};
                   },
                   [](const auto& rgb, std::int64_t w) {
                     const auto p = dovrin::test::pixel(rgb, w, 140, 115);
                     EXPECT_FALSE(dovrin::test::near(p, kMagenta)) << "the excluded window was recorded";
                     expectColour(rgb, w, 360, 90, kGreen);
                   }},
        OptionCase{"otherProcessKept",
                   {"--exclude-pid", "424245"},
                   640,
                   360,
                   30,
                   [](TestDisplay& d) {
                     plainWindow(d, 40, 40, 200, 150, kMagenta, 424243);
                     return xcb_window_t{0};
                   },
                   [](const auto& rgb, std::int64_t w) { expectColour(rgb, w, 140, 115, kMagenta); }},
        // The pointer sits on a white window: hidden, the area stays white.
        OptionCase{"cursorHidden",
                   {"--cursor", "0"},
                   640,
                   360,
                   30,
                   whiteWindowUnderPointer,
                   [](const auto& rgb, std::int64_t w) {
                     for (int y = 190; y < 222; ++y)
                       for (int x = 240; x < 272; ++x) {
                         const auto p = dovrin::test::pixel(rgb, w, x, y);
                         ASSERT_TRUE(dovrin::test::near(p, kWhite)) << "pointer drawn at " << x << "," << y;
                       }
                   }},
        OptionCase{"cursorShown",
                   {"--cursor", "1"},
                   640,
                   360,
                   30,
                   whiteWindowUnderPointer,
                   [](const auto& rgb, std::int64_t w) {
                     int marked = 0;
                     for (int y = 180; y < 232; ++y)
                       for (int x = 230; x < 282; ++x)
                         marked += !dovrin::test::near(dovrin::test::pixel(rgb, w, x, y), kWhite);
                     EXPECT_GT(marked, 10) << "no pointer near (250,200)";
                   }},
        // The rectangle maps onto the output at one scale: the display's part
        // of it where it lies, black where the rectangle holds no display.
        OptionCase{"rectReachingPastTheTopLeft",
                   {"--rect", "-200,-150,400,300"},
                   400,
                   300,
                   30,
                   [](TestDisplay& d) { return plainWindow(d, 0, 0, 200, 150, kRed); },
                   [](const auto& rgb, std::int64_t w) {
                     for (auto [x, y] : {std::pair{300, 225}, {215, 165}, {390, 290}}) expectColour(rgb, w, x, y, kRed);
                     for (auto [x, y] : {std::pair{100, 75}, {300, 75}, {100, 225}, {185, 140}})
                       expectColour(rgb, w, x, y, kBlack);
                   }},
        // 6400 × 3600 fits 1920 × 1080 at 0.3: the 640 × 360 display is the top-left 192 × 108.
        OptionCase{"rectLargerThanTheDisplay",
                   {"--rect", "0,0,6400,3600"},
                   1920,
                   1080,
                   30,
                   [](TestDisplay& d) {
                     plainWindow(d, 0, 0, kScreenWidth, kScreenHeight, kWhite);
                     return plainWindow(d, 0, 0, 200, 150, kRed);
                   },
                   [](const auto& rgb, std::int64_t w) {
                     expectColour(rgb, w, 30, 22, kRed);
                     for (auto [x, y] : {std::pair{150, 80}, {40, 90}, {185, 100}}) expectColour(rgb, w, x, y, kWhite);
                     for (auto [x, y] : {std::pair{250, 50}, {100, 150}, {960, 540}, {1900, 1060}})
                       expectColour(rgb, w, x, y, kBlack);
                   }},
        OptionCase{"rectWithNoAreaIsBlack",
                   {"--rect", "0,0,0,0"},
                   16,
                   16,
                   30,
                   redScreen,
                   [](const auto& rgb, std::int64_t w) { expectColour(rgb, w, 8, 8, kBlack); }},
        OptionCase{"rectOffTheDisplayIsBlack",
                   {"--rect", "5000,5000,100,100"},
                   100,
                   100,
                   30,
                   redScreen,
                   [](const auto& rgb, std::int64_t w) {
                     for (auto [x, y] : {std::pair{5, 5}, {50, 50}, {95, 95}}) expectColour(rgb, w, x, y, kBlack);
                   }},
        // The display is 640 × 360 of 1e20 × 1e20 points: not one pixel of the output.
        OptionCase{"rectBeyondInt64IsBlack",
                   {"--rect", "0,0,1e20,1e20"},
                   1920,
                   1920,
                   30,
                   redScreen,
                   [](const auto& rgb, std::int64_t w) {
                     for (auto [x, y] : {std::pair{2, 2}, {8, 8}, {960, 960}}) expectColour(rgb, w, x, y, kBlack);
                   }},
        OptionCase{"maxSide320", {"--max-side", "320"}, 320, 180, 30, nullptr, nullptr},
        OptionCase{"fps5", {"--fps", "5"}, 640, 360, 5, nullptr, nullptr}),
    dovrin::test::CaseName{});

// Catches a rectangle taken in the wrong coordinates or on the wrong monitor:
// red lies on the second monitor where the rectangle is, green at the same
// local place on the first.
TEST_F(TwoMonitors, RectOnTheSecondMonitorInGlobalCoordinates) {
  plainWindow(*display, 40, 40, 200, 120, kGreen);
  plainWindow(*display, 500, 20, 300, 200, kRed);
  const auto out = dir / "rect.mp4";
  auto rec =
      recordAndStop({"--out", out.string(), "--display", std::to_string(monitorB), "--rect", "520,40,200,120"}, 1500ms);
  const auto started = rec->eventsNamed("started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["w"], 200);
  EXPECT_EQ(started[0]["h"], 120);
  const auto video = dovrin::test::probe(out);
  ASSERT_TRUE(video.readable);
  ASSERT_EQ(video.width, 200);
  ASSERT_EQ(video.height, 120);
  const auto rgb = dovrin::test::frameRgb(out, static_cast<std::int64_t>(video.frameTimes.size()) - 1);
  ASSERT_EQ(rgb.size(), 200u * 120u * 3u);
  expectColour(rgb, 200, 10, 10, kRed);
  expectColour(rgb, 200, 100, 60, kRed);
  expectColour(rgb, 200, 190, 110, kRed);
}

// Catches a rectangle across two monitors that shows a stretched copy of its
// own display's part: green on the recorded monitor keeps its size on the
// left, and the red on the other monitor is black, not recorded.
TEST_F(TwoMonitors, RectAcrossBothMonitorsShowsOnlyItsDisplay) {
  plainWindow(*display, 380, 100, 100, 100, kGreen);
  plainWindow(*display, kMonitorWidth, 100, 100, 100, kRed);
  const auto out = dir / "across.mp4";
  auto rec = recordAndStop({"--out", out.string(), "--display", std::to_string(monitorA), "--rect", "380,100,200,100"},
                           1500ms);
  const auto video = dovrin::test::probe(out);
  ASSERT_TRUE(video.readable);
  ASSERT_EQ(video.width, 200);
  ASSERT_EQ(video.height, 100);
  const auto rgb = dovrin::test::frameRgb(out, static_cast<std::int64_t>(video.frameTimes.size()) - 1);
  ASSERT_EQ(rgb.size(), 200u * 100u * 3u);
  for (auto [x, y] : {std::pair{10, 10}, {50, 50}, {90, 90}}) expectColour(rgb, 200, x, y, kGreen);
  for (auto [x, y] : {std::pair{110, 50}, {150, 10}, {190, 90}}) expectColour(rgb, 200, x, y, kBlack);
}

// Catches a pause that leaves a frozen stretch in the file or is not cut out
// of its duration.
TEST_F(RecorderEndToEnd, PauseIsCutOutOfTheFile) {
  startMovingPattern();
  const auto out = dir / "pause.mp4";
  Recording rec({"--out", out.string()});
  ASSERT_TRUE(rec.started()) << rec.process().err();
  rec.recordFor(1000ms);
  rec.send("pause");
  rec.recordFor(1500ms);
  rec.send("resume");
  rec.recordFor(1000ms);
  rec.send("stop");
  ASSERT_EQ(rec.finish(), 0) << rec.process().err();
  const auto done = rec.eventsNamed("done");
  ASSERT_EQ(done.size(), 1u);
  const double seconds = done[0]["seconds"].get<double>();
  // About 2 s recorded of 3.5 s, the host's own delays aside.
  EXPECT_NEAR(seconds, 2.0, 0.3);

  const auto video = dovrin::test::probe(out);
  ASSERT_TRUE(video.readable);
  EXPECT_NEAR(static_cast<double>(video.frameTimes.size()) / 30.0, seconds, 1.0 / 30 + 1e-6);
  // A frozen pause would repeat one picture for 45 frames.
  const auto digests = dovrin::test::frameDigests(out);
  std::size_t longestRun = 0, run = 0;
  for (std::size_t i = 0; i < digests.size(); ++i) {
    run = (i > 0 && digests[i] == digests[i - 1]) ? run + 1 : 1;
    longestRun = std::max(longestRun, run);
  }
  EXPECT_LT(longestRun, 15u);
}

// The recording ends with status 0 and one "done" line whose frame count is
// what the playable file holds.
void expectFinishedFile(Recording& rec, const std::filesystem::path& out) {
  ASSERT_EQ(rec.finish(), 0) << rec.process().err();
  const auto done = rec.eventsNamed("done");
  ASSERT_EQ(done.size(), 1u);
  const auto video = dovrin::test::probe(out);
  ASSERT_TRUE(video.readable);
  EXPECT_EQ(static_cast<std::int64_t>(video.frameTimes.size()), done[0]["frames"].get<std::int64_t>());
}

// Catches an end of input that leaves the file unfinished.
TEST_F(RecorderEndToEnd, EndOfInputStopsLikeStop) {
  const auto out = dir / "eof.mp4";
  Recording rec({"--out", out.string()});
  ASSERT_TRUE(rec.started()) << rec.process().err();
  rec.recordFor(1000ms);
  rec.process().closeStdin();
  expectFinishedFile(rec, out);
}

// Catches a host that dies taking the recorder down before the file is
// finished (a write to the closed output must not kill it).
TEST_F(RecorderEndToEnd, DeadHostStillLeavesAPlayableFile) {
  startMovingPattern();
  const auto out = dir / "orphan.mp4";
  Recording rec({"--out", out.string()});
  ASSERT_TRUE(rec.started()) << rec.process().err();
  rec.recordFor(2500ms);  // past the first "stats" line, so one is due after the host is gone
  rec.process().closeOutputs();
  rec.process().closeStdin();
  EXPECT_EQ(rec.finish(), 0);
  const auto video = dovrin::test::probe(out);
  ASSERT_TRUE(video.readable);
  EXPECT_EQ(video.codec, "h264");
  EXPECT_GE(video.frameTimes.size(), 60u);
}

class TerminationSignal : public RecorderEndToEnd, public testing::WithParamInterface<int> {};

// Catches an interrupted recording (Ctrl-C, a host that terminates its child,
// a terminal or session that goes away) that leaves an unplayable file.
TEST_P(TerminationSignal, FinishesTheFile) {
  const auto out = dir / "signal.mp4";
  Recording rec({"--out", out.string()});
  ASSERT_TRUE(rec.started()) << rec.process().err();
  rec.recordFor(800ms);
  rec.process().kill(GetParam());
  expectFinishedFile(rec, out);
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignal, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& c) { return std::string(sigabbrev_np(c.param)); });

// Catches a missing window being found too late, after the file exists.
TEST_F(RecorderEndToEnd, UnknownWindowIsNowindowAndCreatesNoFile) {
  const auto out = dir / "nowindow.mp4";
  Recording rec({"--out", out.string(), "--window", "1"});
  ASSERT_EQ(rec.finish(), 2);
  ASSERT_EQ(rec.events().size(), 1u);
  EXPECT_EQ(rec.events()[0], Json::parse(R"({"ev":"error","code":"nowindow","msg":""})"));
  EXPECT_FALSE(std::filesystem::exists(out));
}

// Catches a writer failure reported without its cause, or as success.
TEST_F(RecorderEndToEnd, UnwritableOutputFailsNamingTheCause) {
  const auto out = dir / "missing-folder" / "x.mp4";
  Recording rec({"--out", out.string()});
  ASSERT_EQ(rec.finish(), 2);
  ASSERT_EQ(rec.events().size(), 1u);
  const Json& e = rec.events()[0];
  EXPECT_EQ(e["ev"], "error");
  EXPECT_EQ(e["code"], "failed");
  const std::string msg = e["msg"];
  EXPECT_NE(msg.find(out.string()), std::string::npos) << msg;
  EXPECT_GT(msg.size(), out.string().size() + 10) << "the message names the path but not the cause: " << msg;
}

// A disk that fills: a tmpfs far too small for the recording, mounted for the test.
struct FullDiskCase {
  const char* name;
  bool fullBeforeStart;  // filled up before the recorder starts
};

class FullDisk : public RecorderEndToEnd, public testing::WithParamInterface<FullDiskCase> {
 protected:
  void SetUp() override {
    RecorderEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << dovrin::test::kNotForThisMachine << "mounting a small tmpfs needs root";
    mountPoint = dir / "small";
    std::filesystem::create_directory(mountPoint);
    if (mount("dovrin-test", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=128k") != 0)
      GTEST_SKIP() << dovrin::test::kNotForThisMachine << "it cannot mount a tmpfs: " << std::strerror(errno);
    mounted = true;
  }
  void TearDown() override {
    if (mounted) umount2(mountPoint.c_str(), MNT_DETACH);
  }

  void fill() {
    std::ofstream filler(mountPoint / "filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 1024 && filler.write(chunk.data(), chunk.size()); ++i) {
    }
  }

  std::filesystem::path mountPoint;
  bool mounted = false;
};

// Catches a full disk that is said only when the host stops, or never: the
// "error" line comes as soon as a write fails, once, and the recorder then
// stops by itself with status 2, while the host still waits.
TEST_P(FullDisk, IsReportedOnceWhenItHappensAndEndsTheRecording) {
  startMovingPattern();
  if (GetParam().fullBeforeStart) fill();
  const auto out = mountPoint / "out.mp4";
  Recording rec({"--out", out.string()});
  const auto status = rec.finish(60s);  // no stop is sent: standard input stays open
  ASSERT_TRUE(status) << "the recorder ran on with the disk full: " << rec.process().out();
  EXPECT_EQ(*status, 2);
  const auto errors = rec.eventsNamed("error");
  ASSERT_EQ(errors.size(), 1u) << rec.process().out();
  EXPECT_EQ(rec.events().back(), errors[0]);
  EXPECT_EQ(errors[0]["code"], "failed");
  const std::string msg = errors[0]["msg"];
  EXPECT_NE(msg.find(out.string()), std::string::npos) << msg;
  EXPECT_NE(msg.find("No space left on device"), std::string::npos) << msg;
  EXPECT_TRUE(rec.eventsNamed("done").empty());
  EXPECT_EQ(rec.eventsNamed("started").size(), GetParam().fullBeforeStart ? 0u : 1u) << rec.process().out();
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDisk,
                         testing::Values(FullDiskCase{"FillsWhileRecording", false},
                                         FullDiskCase{"FullBeforeTheStart", true}),
                         [](const testing::TestParamInfo<FullDiskCase>& i) { return std::string(i.param.name); });

// Catches a recorder that hangs or exits silently when the X server dies.
TEST_F(RecorderEndToEnd, ServerDeathIsReportedAndNeverHangs) {
  std::string why;
  auto doomed = dovrin::test::XvfbServer::start({320, 240}, &why);
  ASSERT_TRUE(doomed) << why;
  const std::string suiteDisplay = std::getenv("DISPLAY");
  setenv("DISPLAY", doomed->display().c_str(), 1);
  const auto out = dir / "doomed.mp4";
  Recording rec({"--out", out.string()});
  setenv("DISPLAY", suiteDisplay.c_str(), 1);
  ASSERT_TRUE(rec.started()) << rec.process().err();
  rec.recordFor(700ms);
  doomed->kill();
  const auto status = rec.finish(60s);
  ASSERT_TRUE(status) << "the recorder hung after the server died";
  EXPECT_FALSE(rec.eventsNamed("error").empty()) << rec.process().out();
  if (*status == 0) {
    ASSERT_EQ(rec.eventsNamed("done").size(), 1u);
    const auto video = dovrin::test::probe(out);
    EXPECT_TRUE(video.readable);
    EXPECT_EQ(static_cast<std::int64_t>(video.frameTimes.size()), rec.eventsNamed("done")[0]["frames"]);
  } else {
    EXPECT_EQ(*status, 2);
    EXPECT_EQ(rec.events().back()["ev"], "error");
    EXPECT_EQ(rec.events().back()["code"], "failed");
  }
}

// The run ended as a recording may end: status 0 with a last "done" line for
// a playable file of at least one frame, or status 2 with a last "error" line
// and no file at all. Never "done" for a file without a frame.
void expectPlayableFileOrNone(Recording& rec, const std::filesystem::path& out, std::optional<int> status) {
  ASSERT_TRUE(status) << "the recorder did not end";
  ASSERT_TRUE(*status == 0 || *status == 2) << "ended with " << *status << "\n" << rec.process().out();
  ASSERT_FALSE(rec.events().empty()) << "no line at all";
  const Json& last = rec.events().back();
  if (*status == 0) {
    ASSERT_EQ(last["ev"], "done") << rec.process().out();
    EXPECT_GE(last["frames"].get<std::int64_t>(), 1);
    const auto video = dovrin::test::probe(out);
    ASSERT_TRUE(video.readable) << "\"done\" for a file no player opens";
    EXPECT_EQ(static_cast<std::int64_t>(video.frameTimes.size()), last["frames"].get<std::int64_t>());
  } else {
    EXPECT_EQ(last["ev"], "error") << rec.process().out();
    EXPECT_EQ(last["code"], "failed");
    EXPECT_FALSE(std::filesystem::exists(out)) << "a failed recording left a file behind";
  }
}

enum class EarlyEnd { stopOnStarted, inputAtEndFromTheStart, windowDestroyedOnStarted };

struct EarlyEndCase {
  const char* name;
  EarlyEnd how;
  bool mustSucceed;  // a picture can always come first
};
void PrintTo(const EarlyEndCase& c, std::ostream* os) {
  *os << c.name;
}

class EarlyEnds : public RecorderEndToEnd, public testing::WithParamInterface<EarlyEndCase> {};

// Catches "done" for an MP4 with no video track after a stop that comes at
// once, and an empty file left behind when no picture can come.
TEST_P(EarlyEnds, GiveAPlayableFileOrFailWithoutOne) {
  const auto& c = GetParam();
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto out = dir / ("early-" + std::to_string(attempt) + ".mp4");
    std::vector<std::string> options{"--out", out.string()};
    xcb_window_t window = 0;
    if (c.how == EarlyEnd::windowDestroyedOnStarted) {
      window = plainWindow(*display, 50, 50, 200, 150, kGreen);
      options.insert(options.end(), {"--window", std::to_string(window)});
    }
    dovrin::test::HostedProcess::Options host;
    host.closeStdin = c.how == EarlyEnd::inputAtEndFromTheStart;
    Recording rec(options, host);
    if (c.how != EarlyEnd::inputAtEndFromTheStart) {
      ASSERT_TRUE(rec.started()) << rec.process().out() << rec.process().err();
      if (c.how == EarlyEnd::windowDestroyedOnStarted) {
        display->destroy(window);
        display->sync();
      }
      rec.send("stop");
    }
    const auto status = rec.finish();
    expectPlayableFileOrNone(rec, out, status);
    if (c.mustSucceed) {
      EXPECT_EQ(status, 0) << rec.process().out();
    }
    if (status == 2) {
      const std::string msg = rec.events().back()["msg"];
      EXPECT_EQ(msg.rfind("nothing was captured", 0), 0u) << msg;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EarlyEnds,
                         testing::Values(EarlyEndCase{"stopOnStarted", EarlyEnd::stopOnStarted, true},
                                         EarlyEndCase{"inputAtEndFromTheStart", EarlyEnd::inputAtEndFromTheStart, true},
                                         EarlyEndCase{"windowDestroyedOnStarted", EarlyEnd::windowDestroyedOnStarted,
                                                      false}),
                         [](const auto& c) { return std::string(c.param.name); });

struct NotAFileCase {
  const char* name;
  // Puts the thing at `path`; false when this machine cannot make it.
  std::function<bool(const std::filesystem::path& path)> make;
  const char* reason;
};
void PrintTo(const NotAFileCase& c, std::ostream* os) {
  *os << c.name;
}

class OutputThatIsNotAFile : public RecorderEndToEnd, public testing::WithParamInterface<NotAFileCase> {};

// Catches an output path whose folder, device node, FIFO or socket is removed
// and replaced by the recording, and a refusal that happens only sometimes.
TEST_P(OutputThatIsNotAFile, IsLeftAloneAndTheRecordingFailsBeforeCapture) {
  const auto& c = GetParam();
  const auto out = dir / "taken";
  if (!c.make(out)) {
    if (geteuid() != 0) GTEST_SKIP() << dovrin::test::kNotForThisMachine << "making it needs root";
    FAIL() << "cannot make it as root";
  }
  const auto type = std::filesystem::symlink_status(out).type();
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    Recording rec({"--out", out.string()});
    EXPECT_EQ(rec.finish(), 2);
    ASSERT_EQ(rec.events().size(), 1u) << rec.process().out();
    const Json& e = rec.events()[0];
    EXPECT_EQ(e["ev"], "error");
    EXPECT_EQ(e["code"], "failed");
    const std::string msg = e["msg"];
    EXPECT_NE(msg.find(out.string()), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
    EXPECT_EQ(std::filesystem::symlink_status(out).type(), type) << "what stood at the path was replaced";
  }
}

bool makeSocket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputThatIsNotAFile,
    testing::Values(
        NotAFileCase{"emptyFolder", [](const auto& p) { return std::filesystem::create_directory(p); }, "folder"},
        NotAFileCase{"folderWithAFile",
                     [](const auto& p) {
                       std::filesystem::create_directory(p);
                       std::ofstream(p / "keep.txt") << "keep";
                       return true;
                     },
                     "folder"},
        NotAFileCase{"fifo", [](const auto& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, "FIFO"},
        NotAFileCase{"socket", makeSocket, "socket"},
        // What /dev/null is, in a place where losing it does no harm.
        NotAFileCase{"characterDevice",
                     [](const auto& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }, "device"}),
    [](const auto& c) { return std::string(c.param.name); });

// Catches a symbolic link followed to what it names: the link itself is
// replaced by the recording, and the folder it named stays.
TEST_F(RecorderEndToEnd, SymbolicLinkIsReplacedNotFollowed) {
  const auto folder = dir / "folder";
  std::filesystem::create_directory(folder);
  const auto out = dir / "link.mp4";
  std::filesystem::create_directory_symlink(folder, out);
  auto rec = recordAndStop({"--out", out.string()}, 500ms);
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(out)));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(dovrin::test::probe(out).readable);
}

struct GoneCase {
  const char* name;
  std::function<void(const std::filesystem::path& out)> remove;
  const char* reason;
};
void PrintTo(const GoneCase& c, std::ostream* os) {
  *os << c.name;
}

class OutputGoneWhileRecording : public RecorderEndToEnd, public testing::WithParamInterface<GoneCase> {};

// Catches "done" for a file that no longer exists at its path.
TEST_P(OutputGoneWhileRecording, FailsSayingSo) {
  const auto& c = GetParam();
  std::filesystem::create_directory(dir / "sub");
  const auto out = dir / "sub" / "gone.mp4";
  Recording rec({"--out", out.string()});
  ASSERT_TRUE(rec.started()) << rec.process().err();
  rec.recordFor(800ms);
  c.remove(out);
  rec.send("stop");
  EXPECT_EQ(rec.finish(), 2);
  ASSERT_FALSE(rec.events().empty());
  EXPECT_TRUE(rec.eventsNamed("done").empty());
  const Json& last = rec.events().back();
  EXPECT_EQ(last["ev"], "error");
  EXPECT_EQ(last["code"], "failed");
  const std::string msg = last["msg"];
  EXPECT_NE(msg.find(out.string()), std::string::npos) << msg;
  EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputGoneWhileRecording,
    testing::Values(GoneCase{"fileUnlinked", [](const auto& out) { std::filesystem::remove(out); },
                             "the file was removed while recording"},
                    GoneCase{"folderRemoved", [](const auto& out) { std::filesystem::remove_all(out.parent_path()); },
                             "was removed while recording"}),
    [](const auto& c) { return std::string(c.param.name); });

// Catches an error line lost because the path in its message is not UTF-8.
TEST_F(RecorderEndToEnd, MessageWithAnInvalidUtf8PathIsStillWritten) {
  const auto out = dir / "caf\xe7-missing" / "x.mp4";
  Recording rec({"--out", out.string()});
  ASSERT_EQ(rec.finish(), 2);
  ASSERT_EQ(rec.events().size(), 1u) << rec.process().out();
  const std::string msg = rec.events()[0]["msg"];
  EXPECT_NE(msg.find("caf\uFFFD-missing"), std::string::npos) << msg;
}

// True once the signals the recorder answers are held back for its own
// thread and caught where a thread has them unblocked, that is once its
// handling is in place.
bool signalHandlingInstalled(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const auto hasSigterm = [](const std::string& line) {
    return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  };
  bool blocked = false, caught = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) blocked = hasSigterm(line);
    if (line.rfind("SigCgt:", 0) == 0) caught = hasSigterm(line);
  }
  return blocked && caught;
}

class EarlySignal : public RecorderEndToEnd, public testing::WithParamInterface<int> {};

// Catches a signal soon after launch that kills the process without a line,
// or leaves an empty or unplayable file.
TEST_P(EarlySignal, StopsTheRecordingOrEndsWithALine) {
  const auto out = dir / "early-signal.mp4";
  Recording rec({"--out", out.string()});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!signalHandlingInstalled(rec.process().pid()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(signalHandlingInstalled(rec.process().pid()));
  std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
  rec.process().kill(SIGTERM);
  expectPlayableFileOrNone(rec, out, rec.finish());
}

INSTANTIATE_TEST_SUITE_P(AfterHandlingIsInPlace, EarlySignal, testing::Values(0, 5, 20, 50, 100, 200, 400),
                         [](const auto& c) { return std::to_string(c.param) + "ms"; });

enum class StopHow { stopLine, sigterm };
void PrintTo(StopHow how, std::ostream* os) {
  *os << (how == StopHow::stopLine ? "stopLine" : "sigterm");
}

class HostNotReading : public RecorderEndToEnd, public testing::WithParamInterface<StopHow> {};

// Catches a host that stops reading standard output freezing the recording:
// with the pipe full, frames go on, and a stop or a signal still finishes the
// file before the host reads again; "done" follows when it does.
TEST_P(HostNotReading, StillFinishesTheFile) {
  startMovingPattern();
  const auto out = dir / "unread.mp4";
  Recording rec({"--out", out.string()});
  ASSERT_TRUE(rec.started()) << rec.process().err();
  rec.recordFor(300ms);
  // The pipe filled up to its last byte, as a host busy elsewhere lets it fill.
  const int filler =
      ::open(("/proc/" + std::to_string(rec.process().pid()) + "/fd/1").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string junk = std::string(255, '#') + "\n";
  while (::write(filler, junk.data(), junk.size()) > 0) {
  }
  ::close(filler);
  std::this_thread::sleep_for(2500ms);  // a "stats" line falls due meanwhile
  if (GetParam() == StopHow::stopLine)
    rec.send("stop");
  else
    rec.process().kill(SIGTERM);
  // Without reading a byte, the file gets finished.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool finished = false;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    finished = dovrin::test::probe(out).readable;
  }
  ASSERT_TRUE(finished) << "the file was not finished while the host was not reading";
  EXPECT_EQ(rec.finish(), 0);
  const auto done = rec.eventsNamed("done");
  ASSERT_EQ(done.size(), 1u);
  const auto video = dovrin::test::probe(out);
  EXPECT_EQ(static_cast<std::int64_t>(video.frameTimes.size()), done[0]["frames"].get<std::int64_t>());
  EXPECT_NEAR(static_cast<double>(video.frameTimes.size()) / 30.0, done[0]["seconds"].get<double>(), 0.5);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostNotReading, testing::Values(StopHow::stopLine, StopHow::sigterm),
                         [](const auto& c) { return c.param == StopHow::stopLine ? "stopLine" : "sigterm"; });

// A server without shared memory and without pointer images, on its own.
class BareServer : public RecorderEndToEnd {
 public:
  static void SetUpTestSuite() {
    startServer({.width = kScreenWidth, .height = kScreenHeight, .sharedMemory = false, .xfixes = false});
  }
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Catches a recorder that goes without the pointer or shared memory silently,
// or says so on every frame instead of once, or records nothing the slow way.
TEST_F(BareServer, SaysOnceWhatItGoesWithout) {
  startMovingPattern();
  const auto out = dir / "bare.mp4";
  auto rec = recordAndStop({"--out", out.string()}, 2s);
  const std::string& err = rec->process().err();
  EXPECT_EQ(occurrences(err, "lacks XFixes 2.0: the pointer is left out of the frames\n"), 1u) << err;
  EXPECT_EQ(occurrences(err, "lacks shared memory (MIT-SHM 1.2): frames are read the slow way\n"), 1u) << err;
  const auto done = rec->eventsNamed("done");
  ASSERT_EQ(done.size(), 1u);
  const auto video = dovrin::test::probe(out);
  ASSERT_TRUE(video.readable);
  EXPECT_EQ(static_cast<std::int64_t>(video.frameTimes.size()), done[0]["frames"].get<std::int64_t>());
  EXPECT_GT(done[0]["fresh"].get<std::int64_t>(), 1) << "the screen was captured more than once";
}

}  // namespace
