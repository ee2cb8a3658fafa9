// SPDX-License-Identifier: GPL-2.0-or-later
// The choice of what to record and at which size, on scripted content.
#include "rec/target.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/sim/dispatch.h"
#include "platform/sim/screen.h"
#include "support/case_name.h"

namespace {

using namespace dovrin;
using platform::Rect;
using platform::Window;

// Each call allocates a separate application, so two calls with the same pid still give two
// objects. The fixture relies on this for Editor and Editor Helper.
auto app(std::int32_t pid, const char* name) {
  return std::make_shared<const platform::RunningApplication>(platform::RunningApplication{pid, name});
}

// Four displays in content order, the main one second:
//   1 at (0,0) 1920×1080, scale 1;   2 at (1920,0) 1440×900, scale 2 (main);
//   3 at (-1920,0) 1920×1080, no mode; 4 at (0,1080) 1470×956, scale 2.
class TargetChoice : public testing::Test {
 protected:
  // The display list goes into content, while bounds, modes and the main display go into the
  // service. The two are filled separately and must agree on the identifiers. GoogleTest builds a
  // new fixture for each test, so a test may change either one freely.
  TargetChoice() {
    content.displays = {{1, 1920, 1080}, {2, 1440, 900}, {3, 1920, 1080}, {4, 1470, 956}};
    // The main display is deliberately not the first in content. This separates two fallbacks: no
    // --display or an invalid one gives display 2, while a well-formed but unknown one such as 77
    // gives display 1.
    service.mainDisplay = 2;
    service.bounds = {
        {1, {0, 0, 1920, 1080}}, {2, {1920, 0, 1440, 900}}, {3, {-1920, 0, 1920, 1080}}, {4, {0, 1080, 1470, 956}}};
    // The ratio of the two numbers is the scale: 2880 / 1440 = 2 and 2940 / 1470 = 2. Display 3 is
    // left out on purpose, so that a missing mode is exercised and has to count as scale 1.
    service.modes = {{1, {1920, 1920}}, {2, {2880, 1440}}, {4, {2940, 1470}}};
    editor = app(100, "Editor");
    terminal = app(200, "Terminal");
    editorHelper = app(100, "Editor Helper");
    // The two applications with pid 100 are kept apart by the terminal, so a search that stops at
    // the first match, or at the first mismatch after it, misses Editor Helper.
    content.applications = {editor, terminal, editorHelper};
    // Each window tests one property. Window 10 lies wholly on display 2, whose x runs from 1920
    // to 3360, and has a fractional size. Window 13 runs from x 1800 to 2100 and so crosses the
    // border at 1920. Window 12 touches no display, and window 14 is on display 2 but in layer 5.
    content.windows = {
        Window{10, {2000, 100, 500.5, 300.25}, 0, true, "on the second display", editor},
        Window{11, {10, 10, 50, 40}, 0, true, "too small to list", terminal},
        Window{12, {10000, 10000, 200, 100}, 0, false, "on no display", nullptr},
        Window{13, {1800, 10, 300, 100}, 0, true, "across the first two", nullptr},
        Window{14, {2100, 200, 400, 300}, 5, true, "another layer", nullptr},
    };
  }

  // Runs settings parsing and target choice together on one argument list, as text options decide
  // the result. It reads content and service at the time of the call, so a test has to change them
  // before calling.
  std::variant<rec::Target, rec::TargetError> resolve(rec::Args extra) {
    rec::Args args{"dovrin-rec", "record", "--out", "a.mp4"};
    args.insert(args.end(), extra.begin(), extra.end());
    return rec::resolveTarget(args, rec::readSettings(args), content, service);
  }

  // Must stay declared before service: members are initialised in declaration order, and service
  // is constructed from this pointer.
  std::shared_ptr<platform::sim::ManualDispatch> dispatch = platform::sim::ManualDispatch::make();
  platform::sim::SimCaptureService service{dispatch};
  platform::ShareableContent content;
  // Kept as members so that the exclusion test can compare results with the very references placed
  // in content.
  platform::ApplicationRef editor, terminal, editorHelper;
};

struct Expected {
  const char* name;
  rec::Args args;
  bool window;       // a window target, else a display target
  std::uint32_t id;  // window or display identifier
  // Expected size in pixels. It is 64 bits wide because the largest case reaches
  // 9223372036854775806, the greatest even value an int64 holds.
  std::int64_t pw, ph;
  // Relative to the origin of the chosen display, although --rect is given in global coordinates:
  // x -1800 on display 3, which starts at -1920, becomes 120. It is empty for windows and whole
  // displays.
  std::optional<Rect> sourceRect;
};

class TargetCases : public TargetChoice, public testing::WithParamInterface<Expected> {};

// Catches a wrong target, a wrong display for the scale, a source rectangle
// left in global coordinates or dropped for lying off the display, and sizes
// off the worked arithmetic, up to the ends of the doubles and integers.
TEST_P(TargetCases, ResolveAsSpecified) {
  const auto& c = GetParam();
  auto resolved = resolve(c.args);
  // The error code is read only when the assertion fails, since GoogleTest evaluates the streamed
  // message only then. On success that std::get would throw.
  ASSERT_TRUE(std::holds_alternative<rec::Target>(resolved)) << std::get<rec::TargetError>(resolved).code;
  const auto& t = std::get<rec::Target>(resolved);
  if (c.window) {
    // Has to be an ASSERT: with the other kind of filter the std::get below would throw instead of
    // reporting a plain failure.
    ASSERT_TRUE(std::holds_alternative<platform::WindowFilter>(t.filter));
    EXPECT_EQ(std::get<platform::WindowFilter>(t.filter).window.windowID, c.id);
  } else {
    ASSERT_TRUE(std::holds_alternative<platform::DisplayFilter>(t.filter));
    EXPECT_EQ(std::get<platform::DisplayFilter>(t.filter).display.displayID, c.id);
  }
  EXPECT_EQ(t.pw, c.pw);
  EXPECT_EQ(t.ph, c.ph);
  // Stops the test if only one side has a rectangle, because the block below dereferences both
  // after checking just the expected one.
  ASSERT_EQ(t.sourceRect.has_value(), c.sourceRect.has_value());
  if (c.sourceRect) {
    // Compares within a few units in the last place, which suits values from 50 up to 1.79e308,
    // where a fixed tolerance would not.
    EXPECT_DOUBLE_EQ(t.sourceRect->x, c.sourceRect->x);
    EXPECT_DOUBLE_EQ(t.sourceRect->y, c.sourceRect->y);
    EXPECT_DOUBLE_EQ(t.sourceRect->width, c.sourceRect->width);
    EXPECT_DOUBLE_EQ(t.sourceRect->height, c.sourceRect->height);
  }
}

// Sizes are points times scale, limited to the longest side (1920 unless --max-side is given), cut
// down to even numbers and raised to at least 16. Window 10: 500.5 × 2 = 1001 gives 1000, and
// 300.25 × 2 = 600.5 gives 600. Display 2: 2880×1800 shrinks to 1920×1200. Display 4: 2940×1912
// shrinks to a width just under 1920 in doubles, hence 1918, and a height of 1248.65, hence 1248.
// Negative sizes count by magnitude, so -50 gives 50, while the source rectangle keeps its sign.
INSTANTIATE_TEST_SUITE_P(
    Cases, TargetCases,
    testing::Values(
        Expected{"windowOnSecondDisplayTakesItsScale", {"--window", "10"}, true, 10, 1000, 600, std::nullopt},
        Expected{"windowTooSmallToListIsRecordable", {"--window", "11"}, true, 11, 50, 40, std::nullopt},
        Expected{"windowOnNoDisplayUsesFirstDisplay", {"--window", "12"}, true, 12, 200, 100, std::nullopt},
        Expected{"windowAcrossDisplaysUsesFirstInOrder", {"--window", "13"}, true, 13, 300, 100, std::nullopt},
        Expected{"windowOnAnotherLayerIsRecordable", {"--window", "14"}, true, 14, 800, 600, std::nullopt},
        Expected{"windowIgnoresDisplayAndRect",
                 {"--window", "10", "--display", "1", "--rect", "0,0,100,100"},
                 true,
                 10,
                 1000,
                 600,
                 std::nullopt},
        Expected{"mainDisplayByDefault", {}, false, 2, 1920, 1200, std::nullopt},
        Expected{"mainDisplayLargeMaxSide", {"--max-side", "4000"}, false, 2, 2880, 1800, std::nullopt},
        Expected{"justBelowInDoubles", {"--display", "4"}, false, 4, 1918, 1248, std::nullopt},
        Expected{"displayWithoutModeHasScaleOne", {"--display", "3"}, false, 3, 1920, 1080, std::nullopt},
        Expected{"invalidWindowFallsBackToDisplay",
                 {"--window", "abc", "--display", "4"},
                 false,
                 4,
                 1918,
                 1248,
                 std::nullopt},
        Expected{"unknownDisplayTakesFirstNotMain", {"--display", "77"}, false, 1, 1920, 1080, std::nullopt},
        Expected{"invalidDisplayTakesMain", {"--display", "-1"}, false, 2, 1920, 1200, std::nullopt},
        Expected{"rectInGlobalCoordinates",
                 {"--display", "3", "--rect", "-1800,100,800,600"},
                 false,
                 3,
                 800,
                 600,
                 Rect{120, 100, 800, 600}},
        Expected{"rectScaled", {"--rect", "2020,50,500.5,300.25"}, false, 2, 1000, 600, Rect{100, 50, 500.5, 300.25}},
        Expected{"rectUnreadablePieceDropped",
                 {"--display", "1", "--rect", "a,100,100,800,600"},
                 false,
                 1,
                 800,
                 600,
                 Rect{100, 100, 800, 600}},
        Expected{"rectEmptyPieceDropped",
                 {"--display", "1", "--rect", "100,,100,800,600"},
                 false,
                 1,
                 800,
                 600,
                 Rect{100, 100, 800, 600}},
        Expected{"rectFiveNumbersIgnored",
                 {"--display", "1", "--rect", "0,0,800,600,5"},
                 false,
                 1,
                 1920,
                 1080,
                 std::nullopt},
        Expected{"rectZeroSize", {"--display", "1", "--rect", "0,0,0,0"}, false, 1, 16, 16, Rect{0, 0, 0, 0}},
        Expected{
            "rectNotFiniteIgnored", {"--display", "1", "--rect", "0,0,inf,600"}, false, 1, 1920, 1080, std::nullopt},
        Expected{"rectLimitedByMaxSide",
                 {"--display", "1", "--rect", "0,0,1920,1080", "--max-side", "320"},
                 false,
                 1,
                 320,
                 180,
                 Rect{0, 0, 1920, 1080}},
        // Rectangles reaching past the display or off it are recorded at the
        // fitted size; the capture paints black where the display is not.
        Expected{"rectReachingPastTheDisplay",
                 {"--display", "1", "--rect", "-200,-150,400,300"},
                 false,
                 1,
                 400,
                 300,
                 Rect{-200, -150, 400, 300}},
        Expected{"rectLargerThanTheDisplay",
                 {"--display", "1", "--rect", "0,0,6400,3600"},
                 false,
                 1,
                 1920,
                 1080,
                 Rect{0, 0, 6400, 3600}},
        Expected{"rectOffTheDisplay",
                 {"--display", "1", "--rect", "5000,5000,100,100"},
                 false,
                 1,
                 100,
                 100,
                 Rect{5000, 5000, 100, 100}},
        Expected{"rectNegativeSizeKeptAsGiven",
                 {"--display", "1", "--rect", "100,100,-50,-40"},
                 false,
                 1,
                 50,
                 40,
                 Rect{100, 100, -50, -40}},
        Expected{
            "rectBeyondInt32", {"--display", "1", "--rect", "0,0,3e9,3e9"}, false, 1, 1920, 1920, Rect{0, 0, 3e9, 3e9}},
        Expected{"rectBeyondInt64",
                 {"--display", "1", "--rect", "0,0,1e20,1e20"},
                 false,
                 1,
                 1920,
                 1920,
                 Rect{0, 0, 1e20, 1e20}},
        // 1.7e308 points at scale 2 are beyond doubles in pixels; the longer side is limited all the same.
        Expected{"rectProductBeyondDoubles",
                 {"--rect", "0,0,1.7e308,600"},
                 false,
                 2,
                 1920,
                 16,
                 Rect{-1920, 0, 1.7e308, 600}},
        Expected{"rectOriginAtTheEndOfDoubles",
                 {"--display", "1", "--rect", "-1.7976931348623157e308,0,-1.7976931348623157e308,100"},
                 false,
                 1,
                 1920,
                 16,
                 Rect{-1.7976931348623157e308, 0, -1.7976931348623157e308, 100}},
        Expected{"rectLargestMaxSide",
                 {"--display", "1", "--max-side", "9223372036854775807", "--rect", "0,0,1e15,1e15"},
                 false,
                 1,
                 1000000000000000,
                 1000000000000000,
                 Rect{0, 0, 1e15, 1e15}},
        Expected{"rectLargestMaxSideClampedToInt64",
                 {"--display", "1", "--max-side", "9223372036854775807", "--rect", "0,0,1e300,10"},
                 false,
                 1,
                 9223372036854775806,
                 16,
                 Rect{0, 0, 1e300, 10}}),
    dovrin::test::CaseName{});

// Catches a window id that is absent from the content still being recorded.
// "-0" is window 0, a valid identifier, so it is looked up rather than ignored.
TEST_F(TargetChoice, UnknownWindowIsNowindow) {
  // 999 is an ordinary absent identifier, and 4294967295 is the largest that fits in 32 bits, so
  // it must be looked up and not rejected as out of range.
  for (const char* id : {"999", "-0", "4294967295"}) {
    // Display 1 exists, so falling back to it would yield a target and fail the test. Only an
    // unreadable identifier such as "abc" falls back to a display.
    auto resolved = resolve({"--window", id, "--display", "1"});
    ASSERT_TRUE(std::holds_alternative<rec::TargetError>(resolved)) << id;
    EXPECT_EQ(std::get<rec::TargetError>(resolved).code, "nowindow") << id;
  }
}

TEST_F(TargetChoice, NoDisplayIsNodisplay) {
  // Only the list in content is emptied; the service still names display 2 as main and has its
  // bounds. The error therefore shows that the choice depends on the content's list.
  content.displays.clear();
  auto resolved = resolve({});
  ASSERT_TRUE(std::holds_alternative<rec::TargetError>(resolved));
  EXPECT_EQ(std::get<rec::TargetError>(resolved).code, "nodisplay");
}

// Without any display a window is sized at scale 2.
TEST_F(TargetChoice, WindowWithoutDisplaysUsesScaleTwo) {
  // Window 13 measures 300×100 points, so scale 2 gives 600×200. With the displays listed, the
  // same window comes out at 300×100 from display 1.
  content.displays.clear();
  auto resolved = resolve({"--window", "13"});
  ASSERT_TRUE(std::holds_alternative<rec::Target>(resolved));
  EXPECT_EQ(std::get<rec::Target>(resolved).pw, 600);
  EXPECT_EQ(std::get<rec::Target>(resolved).ph, 200);
}

// Catches excluding the wrong process, only its first application, or
// something when the option is absent.
TEST_F(TargetChoice, ExcludesEveryApplicationOfTheProcess) {
  // Returns the list by value, since the resolved target is a temporary that ends with the
  // statement. An error or a window target makes std::get throw, which fails the test.
  const auto excluded = [&](rec::Args extra) {
    return std::get<platform::DisplayFilter>(std::get<rec::Target>(resolve(extra)).filter).excludingApplications;
  };
  // The order matters in this comparison: matches come back in content order, editor before its
  // helper.
  EXPECT_EQ(excluded({"--exclude-pid", "100"}), (std::vector<platform::ApplicationRef>{editor, editorHelper}));
  EXPECT_EQ(excluded({"--exclude-pid", "200"}), (std::vector<platform::ApplicationRef>{terminal}));
  EXPECT_TRUE(excluded({"--exclude-pid", "300"}).empty());
  EXPECT_TRUE(excluded({}).empty());
  // Trailing characters make the whole number invalid; reading just the leading 100 would exclude
  // both editor applications.
  EXPECT_TRUE(excluded({"--exclude-pid", "100x"}).empty());
}

TEST_F(TargetChoice, NoApplicationMatchesMinusOne) {
  // An application whose pid really is -1 is added, so a plain comparison of pids would find it.
  // The result must be empty all the same.
  content.applications.push_back(app(-1, "odd"));
  EXPECT_TRUE(rec::excludedApplications(content, -1).empty());
}

// Catches frame settings other than 1/fps, BGRA, a queue of 6 and the pointer.
TEST(FrameSettings, SetIntervalFormatDepthAndPointer) {
  // Both fields are set explicitly, so the expected 1/24 interval and hidden pointer do not depend
  // on the defaults.
  rec::Settings s;
  s.fps = 24;
  s.cursor = false;
  const auto cfg = rec::frameSettings(s);
  EXPECT_EQ(cfg.minimumFrameInterval.value, 1);
  EXPECT_EQ(cfg.minimumFrameInterval.timescale, 24);
  EXPECT_EQ(cfg.pixelFormat, 0x42475241u);
  EXPECT_EQ(cfg.queueDepth, 6);
  EXPECT_FALSE(cfg.showsCursor);
  // The function receives settings and no target, so the source rectangle stays unset and the size
  // stays 0×0. Those values are carried by rec::Target as sourceRect, pw and ph.
  EXPECT_FALSE(cfg.sourceRect);
  EXPECT_EQ(cfg.width, 0);
  EXPECT_EQ(cfg.height, 0);
}

}  // namespace
