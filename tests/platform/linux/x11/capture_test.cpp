// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include "platform/linux/x11/capture_service.h"
#include "stream_probe.h"
#include "support/case_name.h"
#include "support/test_windows.h"
#include "support/xvfb.h"

namespace dovrin::test {
namespace {

using namespace dovrin::platform;

constexpr int kWidth = 640, kHeight = 480;
constexpr std::int64_t kComplete = 0, kIdle = 1;

bool near(std::uint32_t a, std::uint32_t b) {
  for (int shift : {0, 8, 16})
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 4) return false;
  return true;
}

// A small screen keeps every frame cheap.
class Capture : public XvfbSuite {
 public:
  static void SetUpTestSuite() { startServer({kWidth, kHeight}); }

 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    if (IsSkipped()) return;
    display_ = TestDisplay::connect();
    ASSERT_TRUE(display_);
    service_ = platform::x11::makeCaptureService(systemDispatch());
    display_->warpPointer(kWidth - 1, kHeight - 1);
  }

  StreamConfiguration config(std::int64_t w, std::int64_t h, bool cursor = false) {
    StreamConfiguration c;
    c.minimumFrameInterval = {1, 60};
    c.queueDepth = 3;
    c.showsCursor = cursor;
    c.width = w;
    c.height = h;
    return c;
  }
  DisplayFilter wholeDisplay(std::vector<ApplicationRef> excluded = {}) {
    return DisplayFilter{{service_->mainDisplayID(), kWidth, kHeight}, std::move(excluded)};
  }
  static WindowFilter windowFilter(xcb_window_t w) {
    WindowFilter f;
    f.window.windowID = w;
    return f;
  }
  // The first complete image whose pixel at (x, y) is `rgb`.
  PixelBufferRef imageWith(RunningStream& s, std::int64_t x, std::int64_t y, std::uint32_t rgb) {
    auto seen = s.sink->waitFor([&](const SampleSink::Seen& v) { return v.latest && rgbAt(*v.latest, x, y) == rgb; });
    return seen ? seen->latest : nullptr;
  }
  // Counts pixels of `image` that differ from `expected(x, y)`.
  static std::size_t mismatches(const PixelBuffer& image, const std::function<std::uint32_t(int, int)>& expected) {
    std::size_t bad = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) bad += rgbAt(image, x, y) != expected(x, y);
    return bad;
  }

  std::unique_ptr<TestDisplay> display_;
  std::shared_ptr<CaptureService> service_;
};

struct RegionCase {
  const char* name;
  std::optional<Rect> sourceRect;  // display-local
};

class CaptureRegion : public Capture, public ::testing::WithParamInterface<RegionCase> {};

// Catches shifted, swapped or clipped pixels: a known pattern must come back
// exactly, for the whole display and for a source rectangle.
TEST_P(CaptureRegion, PatternComesBackExactly) {
  const auto w = display_->createWindow(WindowSpec::at(0, 0, kWidth, kHeight).withPattern(testPattern));
  ASSERT_TRUE(display_->map(w));
  const Rect r = GetParam().sourceRect.value_or(Rect{0, 0, kWidth, kHeight});
  auto cfg = config(std::int64_t(r.width), std::int64_t(r.height));
  cfg.sourceRect = GetParam().sourceRect;
  auto s = startStream(*service_, wholeDisplay(), cfg);
  ASSERT_FALSE(s->startError) << s->startError->description;
  const int ox = int(r.x), oy = int(r.y);
  auto image = imageWith(*s, 0, 0, testPattern(ox, oy));
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width(), r.width);
  ASSERT_EQ(image->height(), r.height);
  EXPECT_EQ(mismatches(*image, [&](int x, int y) { return testPattern(ox + x, oy + y); }), 0u);
}

INSTANTIATE_TEST_SUITE_P(Regions, CaptureRegion,
                         ::testing::Values(RegionCase{"WholeDisplay", std::nullopt},
                                           RegionCase{"SourceRect", Rect{50, 40, 200, 100}},
                                           RegionCase{"SourceRectAtCorner", Rect{kWidth - 64, kHeight - 32, 64, 32}}),
                         dovrin::test::CaseName{});

// Catches a window capture that reads the screen (and so the window on top)
// instead of the window's own contents.
TEST_F(Capture, CoveredWindowIsCapturedWithItsOwnContents) {
  const auto target = display_->createWindow(WindowSpec::at(100, 80, 200, 150).withPattern(testPattern));
  const auto cover = display_->createWindow(WindowSpec::at(50, 50, 400, 300).withColor(0xFF0000));
  ASSERT_TRUE(display_->map(target));
  ASSERT_TRUE(display_->map(cover));
  auto s = startStream(*service_, windowFilter(target), config(200, 150));
  ASSERT_FALSE(s->startError) << s->startError->description;
  auto image = imageWith(*s, 10, 10, testPattern(10, 10));
  ASSERT_TRUE(image);
  EXPECT_EQ(mismatches(*image, testPattern), 0u);
  const auto seen = s->sink->waitFor([](auto&) { return true; });
  ASSERT_TRUE(seen);
  for (const auto st : seen->statuses) EXPECT_TRUE(st == kComplete || st == kIdle);
}

// Catches a window stream that stops following its window: after a move and
// a resize, frames keep the configured size and show the new contents.
TEST_F(Capture, WindowStreamFollowsMovesAndResizes) {
  const auto target = display_->createWindow(WindowSpec::at(20, 20, 200, 100).withColor(0x00FF00));
  ASSERT_TRUE(display_->map(target));
  auto s = startStream(*service_, windowFilter(target), config(200, 100));
  ASSERT_FALSE(s->startError) << s->startError->description;
  ASSERT_TRUE(imageWith(*s, 100, 50, 0x00FF00));
  display_->moveResize(target, 300, 200, 300, 250);
  display_->setColor(target, 0x0000FF);
  // Scaling from the new size may round a channel by a step or two.
  auto seen =
      s->sink->waitFor([](const SampleSink::Seen& v) { return v.latest && near(rgbAt(*v.latest, 100, 50), 0x0000FF); });
  ASSERT_TRUE(seen);
  const auto& image = *seen->latest;
  EXPECT_EQ(image.width(), 200);
  EXPECT_EQ(image.height(), 100);
  EXPECT_TRUE(near(rgbAt(image, 0, 0), 0x0000FF) && near(rgbAt(image, 199, 99), 0x0000FF));
}

struct ExclusionCase {
  const char* name;
  bool excludeTop;
  std::uint32_t expectedInside;
};
class CaptureExclusion : public Capture, public ::testing::WithParamInterface<ExclusionCase> {};

// Catches an excluded process whose window still shows, or a composition
// that loses what lies beneath it.
TEST_P(CaptureExclusion, ExcludedProcessLeavesWhatLiesBeneath) {
  const auto bottom = display_->createWindow(WindowSpec::at(0, 0, 400, 480).withPid(5001).withColor(0x0000FF));
  const auto top = display_->createWindow(WindowSpec::at(100, 100, 400, 200).withPid(5002).withColor(0xFF0000));
  ASSERT_TRUE(display_->map(bottom));
  ASSERT_TRUE(display_->map(top));
  std::vector<ApplicationRef> excluded;
  if (GetParam().excludeTop) excluded.push_back(std::make_shared<RunningApplication>(RunningApplication{5002, "top"}));
  auto s = startStream(*service_, wholeDisplay(excluded), config(kWidth, kHeight));
  ASSERT_FALSE(s->startError) << s->startError->description;
  auto image = imageWith(*s, 150, 150, GetParam().expectedInside);
  ASSERT_TRUE(image) << "expected " << std::hex << GetParam().expectedInside;
  EXPECT_EQ(rgbAt(*image, 50, 50), 0x0000FFu);
  // Beyond both windows lies the black root window.
  EXPECT_EQ(rgbAt(*image, 450, 400), 0x000000u);
  EXPECT_EQ(rgbAt(*image, 450, 150), GetParam().excludeTop ? 0x000000u : 0xFF0000u);
}

INSTANTIATE_TEST_SUITE_P(Exclusion, CaptureExclusion,
                         ::testing::Values(ExclusionCase{"Nothing", false, 0xFF0000},
                                           ExclusionCase{"TopProcess", true, 0x0000FF}),
                         dovrin::test::CaseName{});

// Catches a stream that, let go while running, frees its server-side scene
// after the connection it was made on (a use after free under ASan), or
// leaves the screen unusable for the next capture.
TEST_F(Capture, RunningStreamLetGoWithoutStopReleasesItsResources) {
  const auto window = display_->createWindow(WindowSpec::at(100, 100, 200, 100).withPid(5003).withColor(0x00FF00));
  ASSERT_TRUE(display_->map(window));
  const auto excluded = std::make_shared<RunningApplication>(RunningApplication{5003, "excluded"});
  {
    auto s = startStream(*service_, wholeDisplay({excluded}), config(kWidth, kHeight));
    ASSERT_FALSE(s->startError) << s->startError->description;
    ASSERT_TRUE(imageWith(*s, 150, 150, 0x000000));
    s->stream.reset();  // no stopCapture: the last reference goes while capturing
  }
  auto again = startStream(*service_, wholeDisplay(), config(kWidth, kHeight));
  ASSERT_FALSE(again->startError) << again->startError->description;
  EXPECT_TRUE(imageWith(*again, 150, 150, 0x00FF00));
}

class CapturePointer : public Capture, public ::testing::WithParamInterface<bool> {};

// Catches a pointer drawn when not asked for, or missing when asked for.
TEST_P(CapturePointer, PointerAppearsOnlyWhenAsked) {
  const bool shows = GetParam();
  const auto w = display_->createWindow(WindowSpec::at(0, 0, kWidth, kHeight).withColor(0x808080));
  ASSERT_TRUE(display_->map(w));
  display_->warpPointer(320, 240);
  auto s = startStream(*service_, wholeDisplay(), config(kWidth, kHeight, shows));
  ASSERT_FALSE(s->startError) << s->startError->description;
  auto seen = s->sink->waitFor([](const SampleSink::Seen& v) { return v.complete >= 1; });
  ASSERT_TRUE(seen);
  std::size_t changed = 0;
  for (int y = 240 - 32; y < 240 + 32; ++y)
    for (int x = 320 - 32; x < 320 + 32; ++x) changed += rgbAt(*seen->latest, x, y) != 0x808080u;
  if (shows)
    EXPECT_GT(changed, 10u);
  else
    EXPECT_EQ(changed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Pointer, CapturePointer, ::testing::Bool(),
                         [](const auto& tc) { return tc.param ? "Shown" : "Hidden"; });

// Catches a static screen that is copied every frame: samples say idle and
// carry no image until something changes, which then arrives complete.
TEST_F(Capture, StaticScreenYieldsIdleSamplesUntilSomethingChanges) {
  const auto w = display_->createWindow(WindowSpec::at(0, 0, kWidth, kHeight).withColor(0x203040));
  ASSERT_TRUE(display_->map(w));
  auto s = startStream(*service_, wholeDisplay(), config(320, 240));
  ASSERT_FALSE(s->startError) << s->startError->description;
  ASSERT_TRUE(imageWith(*s, 10, 10, 0x203040));
  const auto before = s->sink->waitFor([](auto&) { return true; });
  const std::size_t mark = before->statuses.size();
  auto idle = s->sink->waitFor([&](const SampleSink::Seen& v) { return v.statuses.size() >= mark + 8; });
  ASSERT_TRUE(idle);
  for (std::size_t i = mark; i < idle->statuses.size(); ++i) {
    EXPECT_EQ(idle->statuses[i], kIdle) << "sample " << i;
    EXPECT_FALSE(idle->hadImage[i]) << "sample " << i;
  }
  display_->setColor(w, 0x405060);
  ASSERT_TRUE(imageWith(*s, 10, 10, 0x405060));
}

// Catches screen copies the consumer has said it cannot take yet (an encoder
// busy with a picture): a change waits while the consumer's next use lies
// ahead, with idle samples meanwhile, and is captured once that time comes.
TEST_F(Capture, ChangesWaitForTheConsumersNextUse) {
  const auto w = display_->createWindow(WindowSpec::at(0, 0, kWidth, kHeight).withColor(0x203040));
  ASSERT_TRUE(display_->map(w));
  auto s = startStream(*service_, wholeDisplay(), config(320, 240));
  ASSERT_FALSE(s->startError) << s->startError->description;
  const PixelBufferRef first = imageWith(*s, 10, 10, 0x203040);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->nextUse()) << "the stream's buffers carry no note of their next use";
  first->nextUse()->set(NextUse::Clock::now() + std::chrono::seconds(3));
  const std::size_t mark = s->sink->waitFor([](auto&) { return true; })->statuses.size();
  display_->setColor(w, 0x405060);
  auto held = s->sink->waitFor([&](const SampleSink::Seen& v) { return v.statuses.size() >= mark + 8; });
  ASSERT_TRUE(held);
  for (std::size_t i = mark; i < held->statuses.size(); ++i) EXPECT_EQ(held->statuses[i], kIdle) << "sample " << i;
  EXPECT_TRUE(imageWith(*s, 10, 10, 0x405060)) << "the change never came once the consumer wanted it";
}

// Catches a window stream that goes on (or stops silently) after the window's
// client is killed.
TEST_F(Capture, KillingTheCapturedWindowEndsTheStreamWithAnError) {
  auto owner = TestDisplay::connect();
  ASSERT_TRUE(owner);
  const auto target = owner->createWindow(WindowSpec::at(10, 10, 120, 90).withColor(0x00FFFF));
  ASSERT_TRUE(owner->map(target));
  auto s = startStream(*service_, windowFilter(target), config(120, 90));
  ASSERT_FALSE(s->startError) << s->startError->description;
  ASSERT_TRUE(imageWith(*s, 5, 5, 0x00FFFF));
  display_->killClient(target);
  const auto err = s->watcher->waitForError();
  ASSERT_TRUE(err);
  EXPECT_NE(err->description.find("destroyed"), std::string::npos) << err->description;
}

// Catches a frame delivered at the captured size instead of the configured one.
TEST_F(Capture, FramesAreScaledToTheConfiguredSize) {
  const auto left = display_->createWindow(WindowSpec::at(0, 0, kWidth / 2, kHeight).withColor(0xFF0000));
  const auto right = display_->createWindow(WindowSpec::at(kWidth / 2, 0, kWidth / 2, kHeight).withColor(0x0000FF));
  ASSERT_TRUE(display_->map(left));
  ASSERT_TRUE(display_->map(right));
  auto s = startStream(*service_, wholeDisplay(), config(320, 240));
  ASSERT_FALSE(s->startError) << s->startError->description;
  auto image = imageWith(*s, 80, 120, 0xFF0000);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 320);
  EXPECT_EQ(image->height(), 240);
  EXPECT_EQ(rgbAt(*image, 240, 120), 0x0000FFu);
}

// Catches errors that do not say what went wrong.
TEST_F(Capture, StartErrorsNameWhatIsWrong) {
  EXPECT_TRUE(service_->preflightScreenCaptureAccess());
  auto s = startStream(*service_, windowFilter(0x1fffff0), config(100, 100));
  ASSERT_TRUE(s->startError);
  EXPECT_NE(s->startError->description.find("0x1fffff0"), std::string::npos) << s->startError->description;
  auto d = startStream(*service_, DisplayFilter{{777, 1, 1}, {}}, config(100, 100));
  ASSERT_TRUE(d->startError);
  EXPECT_NE(d->startError->description.find("777"), std::string::npos) << d->startError->description;
}

// Catches captures made at the moments a consumer on the same grid takes
// them, where the two race and pictures are passed over or taken twice: after
// the first picture, made at once, each capture comes a quarter interval
// before a whole interval from the start, never sooner.
TEST_F(Capture, CapturesComeAQuarterIntervalBeforeEachWholeInterval) {
  using namespace std::chrono_literals;
  StreamConfiguration slow = config(kWidth, kHeight);
  slow.minimumFrameInterval = {1, 5};
  const auto before = std::chrono::steady_clock::now();
  auto s = startStream(*service_, wholeDisplay(), slow);
  ASSERT_FALSE(s->startError) << s->startError->description;
  const auto seen = s->sink->waitFor([](const SampleSink::Seen& v) { return v.at.size() >= 4; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->statuses.front(), kComplete);
  for (std::size_t j = 1; j < seen->at.size(); ++j)
    EXPECT_GE(seen->at[j] - before, 150ms + 200ms * (j - 1)) << "sample " << j;
}

class LostServer : public XvfbSuite {
 public:
  static void SetUpTestSuite() { startServer({320, 240}); }
};

// Catches a stream that hangs or stops silently when the X server goes away.
TEST_F(LostServer, StreamStopsWithAnErrorWhenTheConnectionIsLost) {
  auto service = platform::x11::makeCaptureService(systemDispatch());
  StreamConfiguration cfg;
  cfg.minimumFrameInterval = {1, 60};
  cfg.width = 320;
  cfg.height = 240;
  auto s = startStream(*service, DisplayFilter{{service->mainDisplayID(), 320, 240}, {}}, cfg);
  ASSERT_FALSE(s->startError) << s->startError->description;
  ASSERT_TRUE(s->sink->waitFor([](const SampleSink::Seen& v) { return v.complete >= 1; }));
  server()->kill();
  const auto err = s->watcher->waitForError();
  ASSERT_TRUE(err);
  EXPECT_NE(err->description.find("lost the connection"), std::string::npos) << err->description;
}

}  // namespace
}  // namespace dovrin::test
