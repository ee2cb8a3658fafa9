// SPDX-License-Identifier: GPL-2.0-or-later
// The recorder reads back and encodes only what changed on screen. These runs
// change small parts of a still, detailed desktop and check that the decoded
// video shows exactly what the screen showed, changed areas and still ones
// alike: a partial read or a skipped macroblock must never leave a stale or
// torn area behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rec/e2e/recording.h"
#include "support/case_name.h"
#include "support/h264_stream_check.h"
#include "support/process.h"
#include "support/scheduling_probe.h"
#include "support/test_windows.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using dovrin::test::PrintTo;
using dovrin::test::Recording;
using dovrin::test::ScratchDir;
using dovrin::test::TestDisplay;
using dovrin::test::WindowSpec;

constexpr int kWidth = 640, kHeight = 360, kFps = 10;
constexpr std::uint32_t kTerminal = 0x202830, kInk = 0xE8E8E8, kRed = 0xE02020, kBlue = 0x2040E0;
const std::vector<std::uint32_t> kDesktopColours{0x3060A0, 0xA0A040, 0x40A060, 0x9050A0, 0xC08040};
const std::vector<std::uint32_t> kWindowColours{0xE04040, 0x40E0E0, 0xF0F0F0, 0x204020};

using Colour = std::function<std::uint32_t(int, int)>;

// Blocks of `cell` pixels in the palette's colours: flat enough to survive
// the encoder, and their edges fall across macroblocks.
Colour blocks(int cell, const std::vector<std::uint32_t>& palette) {
  return [cell, palette](int x, int y) {
    return palette[static_cast<std::size_t>((x / cell) * 7 + (y / cell) * 3) % palette.size()];
  };
}
Colour solid(std::uint32_t rgb) {
  return [rgb](int, int) { return rgb; };
}

// What the screen (or the recorded window) should show: boxes, the top one last.
struct Box {
  int x, y, width, height;
  Colour colour;  // in the box's own coordinates
};
using Scene = std::vector<Box>;

std::optional<std::uint32_t> colourAt(const Scene& scene, int x, int y) {
  for (auto it = scene.rbegin(); it != scene.rend(); ++it)
    if (x >= it->x && y >= it->y && x < it->x + it->width && y < it->y + it->height)
      return it->colour(x - it->x, y - it->y);
  return std::nullopt;
}

// Points of the frame that differ from the scene, checked where the scene is
// flat for a few pixels around (edges blur in 4:2:0 H.264).
int mismatches(const std::vector<std::uint8_t>& rgb, int width, int height, const Scene& scene,
               const std::function<bool(int, int)>& skip = nullptr) {
  constexpr int kStep = 5, kFlat = 4;
  int wrong = 0;
  for (int y = kFlat; y < height - kFlat; y += kStep)
    for (int x = kFlat; x < width - kFlat; x += kStep) {
      if (skip && skip(x, y)) continue;
      const auto want = colourAt(scene, x, y);
      if (!want) continue;
      bool flat = true;
      for (int dy = -kFlat; dy <= kFlat && flat; dy += kFlat)
        for (int dx = -kFlat; dx <= kFlat && flat; dx += kFlat) flat = colourAt(scene, x + dx, y + dy) == want;
      if (flat && !dovrin::test::near(dovrin::test::pixel(rgb, width, x, y), *want, 48)) ++wrong;
    }
  return wrong;
}

class DamageEndToEnd : public dovrin::test::XvfbSuite {
 public:
  static void SetUpTestSuite() { startServer({kWidth, kHeight}); }

 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    if (IsSkipped()) return;
    if (!dovrin::test::onPath("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    display = TestDisplay::connect();
    ASSERT_TRUE(display);
    desktop = show(WindowSpec::at(0, 0, kWidth, kHeight).withPattern(blocks(12, kDesktopColours)));
    scene = {{0, 0, kWidth, kHeight, blocks(12, kDesktopColours)}};
  }

 public:
  xcb_window_t show(const WindowSpec& look) {
    const xcb_window_t w = display->createWindow(look);
    EXPECT_TRUE(display->map(w));
    display->sync();
    return w;
  }

  std::unique_ptr<Recording> startRecording(std::vector<std::string> extra = {}) {
    std::vector<std::string> options{"--out", (dir / "damage.mp4").string(), "--fps", std::to_string(kFps), "--cursor",
                                     "0"};
    options.insert(options.end(), extra.begin(), extra.end());
    dovrin::test::HostedProcess::Options host;
    if (plain) host.env["DOVRIN_WRITER"] = "plain";
    auto rec = std::make_unique<Recording>(std::move(options), host);
    EXPECT_TRUE(rec->started()) << rec->process().err();
    recordUndisturbed(*rec, 600ms);  // the first picture is read whole; what follows are changes
    return rec;
  }

  // Records for `time` and for as long again as the machine kept a waiting
  // thread back meanwhile: the X server and the recorder were kept waiting
  // too, and a change the recorder had no time to see would fail the test.
  void recordUndisturbed(Recording& rec, std::chrono::milliseconds time) {
    using Clock = dovrin::test::SchedulingProbe::Clock;
    const auto from = Clock::now(), deadline = from + 30s;
    auto until = from + time;
    for (auto now = from; now < until && now < deadline; now = Clock::now()) {
      rec.recordFor(std::chrono::ceil<std::chrono::milliseconds>(until - now));
      until = from + time + probe.heldBack(from, Clock::now());
    }
    longestWait = std::max(longestWait, std::chrono::ceil<std::chrono::milliseconds>(until - from) - time);
  }

  void TearDown() override {
    std::printf("holds lasted up to %lld ms longer than asked; the machine kept a waiting thread back up to %lld ms\n",
                static_cast<long long>(longestWait.count()), static_cast<long long>(probe.worstWait().count()));
    RecordProperty("longest_hold_extension_ms", static_cast<int>(longestWait.count()));
    XvfbSuite::TearDown();
  }

  std::vector<std::vector<std::uint8_t>> stopAndDecode(Recording& rec, int width, int height) {
    rec.send("stop");
    EXPECT_EQ(rec.finish(), 0) << rec.process().err();
    // What the stream signals holds of the pictures the recorder put together from the changes.
    const auto check = dovrin::test::checkH264File(dir / "damage.mp4");
    EXPECT_TRUE(check.faults.empty()) << dovrin::test::describe(check);
    return dovrin::test::allFramesRgb(dir / "damage.mp4", width, height);
  }

  bool plain = false;  // the writer writes x264's pictures alone
  std::unique_ptr<TestDisplay> display;
  xcb_window_t desktop = 0;
  Scene scene;
  ScratchDir dir;
  dovrin::test::SchedulingProbe probe;
  std::chrono::milliseconds longestWait{0};  // the most any hold was lengthened
};

// A script changes the screen in steps and holds each for a while; every
// step's scene must show exactly in some frame, the last one in the last frame.
class ScreenChanges;
struct ScriptCase {
  const char* name;
  std::function<void(ScreenChanges&)> script;
  bool plain = false;
};

// Each case as it is, and again with the writer in its plain mode ("Plain" after its name).
template <class Case>
std::vector<Case> inBothModes(std::vector<Case> cases) {
  static std::deque<std::string> names;  // case names live as long as the table
  std::vector<Case> both = cases;
  for (Case c : cases) {
    c.plain = true;
    c.name = names.emplace_back(std::string(c.name) + "Plain").c_str();
    both.push_back(c);
  }
  return both;
}

class ScreenChanges : public DamageEndToEnd, public testing::WithParamInterface<ScriptCase> {
 public:
  // Starts recording what is on screen now; `window` records that window alone,
  // whose own picture then is the scene.
  void begin(xcb_window_t window = 0) {
    plain = GetParam().plain;
    std::vector<std::string> extra;
    if (window) extra = {"--window", std::to_string(window)};
    rec = startRecording(extra);
    hold(0ms);
  }
  // Waits `time`, then expects the scene to have been shown: four frames of
  // a recorder that was not kept waiting.
  void hold(std::chrono::milliseconds time) {
    std::this_thread::sleep_for(time);
    recordUndisturbed(*rec, 400ms);
    shown.push_back(scene);
  }

  std::unique_ptr<Recording> rec;
  std::vector<Scene> shown;
  int width = kWidth, height = kHeight;
};

void typing(ScreenChanges& t) {
  constexpr int kCharWidth = 9, kCharHeight = 15, kChars = 10;
  t.show(WindowSpec::at(37, 43, 330, 170).withColor(kTerminal));
  t.scene.push_back({37, 43, 330, 170, solid(kTerminal)});
  // A cell for each character and one more for the caret, all terminal-coloured at first.
  std::vector<xcb_window_t> cells;
  for (int i = 0; i <= kChars; ++i) {
    const int x = 45 + i * (kCharWidth + 2), y = 51;
    cells.push_back(t.show(WindowSpec::at(x, y, kCharWidth, kCharHeight).withColor(kTerminal)));
    t.scene.push_back({x, y, kCharWidth, kCharHeight, solid(kTerminal)});
  }
  const std::size_t first = t.scene.size() - cells.size();
  t.begin();
  for (int i = 0; i < kChars; ++i) {
    t.display->setColor(cells[i], kInk);  // the character, where the caret was
    t.scene[first + i].colour = solid(kInk);
    const bool caretOn = i % 2 == 0;  // blinking
    t.display->setColor(cells[i + 1], caretOn ? kInk : kTerminal);
    t.scene[first + i + 1].colour = solid(caretOn ? kInk : kTerminal);
    t.hold(0ms);
  }
}

void movedAndResized(ScreenChanges& t) {
  const xcb_window_t w = t.show(WindowSpec::at(100, 80, 200, 120).withPattern(blocks(10, kWindowColours)));
  t.scene.push_back({100, 80, 200, 120, blocks(10, kWindowColours)});
  t.begin();
  const struct {
    int x, y, width, height;
  } places[] = {{260, 150, 200, 120}, {250, 140, 300, 190}, {20, 30, 120, 90}, {21, 31, 120, 90}};
  for (const auto& p : places) {
    t.display->moveResize(w, p.x, p.y, p.width, p.height);
    t.scene.back() = {p.x, p.y, p.width, p.height, blocks(10, kWindowColours)};
    t.hold(0ms);
  }
}

void wholeScreenAfterStillness(ScreenChanges& t) {
  t.begin();
  t.hold(2500ms);  // long enough for repeats to be skipped pictures
  t.display->setColor(t.desktop, kRed);
  t.scene.back().colour = solid(kRed);
  t.hold(0ms);
  t.display->setColor(t.desktop, kBlue);
  t.scene.back().colour = solid(kBlue);
  t.hold(0ms);
}

void windowMovedThenRepainted(ScreenChanges& t) {
  const xcb_window_t w = t.show(WindowSpec::at(100, 80, 240, 160).withPattern(blocks(10, kWindowColours)));
  t.width = 240, t.height = 160;
  t.scene = {{0, 0, 240, 160, blocks(10, kWindowColours)}};
  t.begin(w);
  // A move leaves the window's picture as it was; its damage is in its own coordinates.
  t.display->moveResize(w, 300, 150, 240, 160);
  t.hold(0ms);
  const xcb_window_t inside = t.show(WindowSpec::at(330, 170, 60, 40).withColor(kRed));
  (void)inside;  // covers the window, which is recorded as if uncovered
  t.hold(0ms);
  t.display->setColor(w, kBlue);
  t.scene.back().colour = solid(kBlue);
  t.hold(0ms);
  // Resized, the window is scaled to the recording's size.
  t.display->moveResize(w, 300, 150, 120, 80);
  t.display->setColor(w, kRed);
  t.scene.back().colour = solid(kRed);
  t.hold(0ms);
}

// Catches a partial read or a skipped macroblock leaving a stale or torn area:
// each scene the screen held shows exactly, changed areas and still ones.
TEST_P(ScreenChanges, ShowEveryPictureTheScreenHeld) {
  GetParam().script(*this);
  ASSERT_TRUE(rec);
  const auto frames = stopAndDecode(*rec, width, height);
  ASSERT_GT(frames.size(), shown.size());
  for (std::size_t k = 0; k < shown.size(); ++k) {
    int fewest = width * height;
    for (const auto& f : frames) fewest = std::min(fewest, mismatches(f, width, height, shown[k]));
    EXPECT_EQ(fewest, 0) << "no frame shows step " << k << " exactly";
  }
  EXPECT_EQ(mismatches(frames.back(), width, height, shown.back()), 0) << "the last frame is not the last scene";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenChanges,
    testing::ValuesIn(inBothModes<ScriptCase>({{"Typing", typing},
                                               {"MovedAndResized", movedAndResized},
                                               {"WholeScreenAfterStillness", wholeScreenAfterStillness},
                                               {"WindowMovedThenRepainted", windowMovedThenRepainted}})),
    dovrin::test::CaseName());

// Catches the area around a window that changes every frame going stale or
// torn: every frame shows the still desktop exactly outside it, and the window
// in one colour of those it was painted.
struct ModeCase {
  const char* name;
  bool plain = false;
};
class VideoInAWindow : public DamageEndToEnd, public testing::WithParamInterface<ModeCase> {};

TEST_P(VideoInAWindow, LeavesTheDesktopIntact) {
  plain = GetParam().plain;
  const Box video{300, 170, 160, 90, solid(kWindowColours[0])};
  const xcb_window_t w = show(WindowSpec::at(video.x, video.y, video.width, video.height).withColor(kWindowColours[0]));
  auto rec = startRecording();
  std::atomic<bool> playing{true};
  std::thread player([&] {
    auto d = TestDisplay::connect();
    for (std::size_t i = 0; playing; ++i) {
      d->setColor(w, kWindowColours[i % kWindowColours.size()]);
      std::this_thread::sleep_for(33ms);
    }
    d->setColor(w, kRed);
  });
  rec->recordFor(2s);
  playing = false;
  player.join();
  recordUndisturbed(*rec, 600ms);
  const auto frames = stopAndDecode(*rec, kWidth, kHeight);
  ASSERT_GT(frames.size(), 20u);
  const auto inVideo = [&](int x, int y, int margin) {
    return x >= video.x - margin && y >= video.y - margin && x < video.x + video.width + margin &&
           y < video.y + video.height + margin;
  };
  for (std::size_t n = 0; n < frames.size(); ++n) {
    EXPECT_EQ(mismatches(frames[n], kWidth, kHeight, scene, [&](int x, int y) { return inVideo(x, y, 6); }), 0)
        << "frame " << n << " outside the video";
    // One colour over the whole window: a picture is never half old, half new.
    const auto centre = dovrin::test::pixel(frames[n], kWidth, video.x + video.width / 2, video.y + video.height / 2);
    std::uint32_t colour = 0;
    for (const std::uint32_t c : {kWindowColours[0], kWindowColours[1], kWindowColours[2], kWindowColours[3], kRed})
      if (dovrin::test::near(centre, c, 48)) colour = c;
    Scene painted = scene;
    painted.push_back({video.x, video.y, video.width, video.height, solid(colour)});
    EXPECT_EQ(mismatches(frames[n], kWidth, kHeight, painted, [&](int x, int y) { return !inVideo(x, y, 0); }), 0)
        << "frame " << n << " inside the video";
  }
  Scene last = scene;
  last.push_back({video.x, video.y, video.width, video.height, solid(kRed)});
  EXPECT_EQ(mismatches(frames.back(), kWidth, kHeight, last), 0) << "the last frame is not the last picture";
}

INSTANTIATE_TEST_SUITE_P(Modes, VideoInAWindow, testing::ValuesIn(inBothModes<ModeCase>({{"Own"}})),
                         dovrin::test::CaseName());

}  // namespace
