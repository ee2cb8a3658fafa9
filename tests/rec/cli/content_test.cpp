// SPDX-License-Identifier: GPL-2.0-or-later
// The content query, the window filter, the display scale and the listing.
#include "rec/content.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "platform/sim/dispatch.h"
#include "platform/sim/screen.h"
#include "support/case_name.h"

namespace {

using namespace dovrin;
using platform::Rect;
using platform::ShareableContent;
using platform::Window;

ShareableContent twoDisplaysOneWindow() {
  ShareableContent c;
  c.displays = {{1, 1920, 1080}, {2, 1440, 900}};
  auto app = std::make_shared<platform::RunningApplication>(platform::RunningApplication{321, "Editör"});
  c.applications = {app};
  c.windows = {Window{7, {100, 50, 800, 600}, 0, true, "Belge \"1\"\n", app}};
  return c;
}

class ContentQuery : public testing::Test {
 protected:
  std::shared_ptr<platform::sim::ManualDispatch> dispatch = platform::sim::ManualDispatch::make();
  platform::sim::SimCaptureService service{dispatch};
};

// Catches a query that asks for the wrong windows or drops the content.
TEST_F(ContentQuery, AsksForDesktopAndOnScreenWindowsAndReturnsTheAnswer) {
  service.answer.content = twoDisplaysOneWindow();
  service.answer.delay = 1.0;
  const double start = dispatch->now();
  const auto content = rec::shareable(service, *dispatch);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->displays.size(), 2u);
  EXPECT_EQ(service.contentQueries, 1);
  EXPECT_FALSE(service.lastExcludedDesktopWindows);
  EXPECT_TRUE(service.lastOnScreenOnly);
  EXPECT_DOUBLE_EQ(dispatch->now() - start, 1.0);
}

// Catches a wait shorter or longer than 8 seconds, and a late answer that
// writes into state the caller has already dropped (AddressSanitizer sees it).
TEST_F(ContentQuery, GivesUpAfterEightSecondsAndSurvivesALateAnswer) {
  service.answer.content = twoDisplaysOneWindow();
  service.answer.error = platform::Error{"late and wrong"};
  service.answer.delay = 9.0;
  const double start = dispatch->now();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(rec::shareable(service, *dispatch));
  EXPECT_DOUBLE_EQ(dispatch->now() - start, 8.0);
  dispatch->advance(2.0);  // the answer arrives now, after the caller gave up
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "shareable: late and wrong\n");
}

// Catches an answer just inside the limit being dropped.
TEST_F(ContentQuery, TakesAnAnswerJustBeforeTheLimit) {
  service.answer.content = twoDisplaysOneWindow();
  service.answer.delay = 7.9;
  EXPECT_TRUE(rec::shareable(service, *dispatch));
}

// Catches a service that never answers hanging the caller.
TEST_F(ContentQuery, NoAnswerAtAllGivesNothing) {
  service.answer.delay = std::nullopt;
  EXPECT_FALSE(rec::shareable(service, *dispatch));
}

// Catches an error that is not reported, or that hides content sent with it.
TEST_F(ContentQuery, ErrorWritesOneDiagnosticLineAndKeepsTheContent) {
  service.answer.content = twoDisplaysOneWindow();
  service.answer.error = platform::Error{"X sunucusu yanıt vermedi"};
  testing::internal::CaptureStderr();
  const auto content = rec::shareable(service, *dispatch);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "shareable: X sunucusu yanıt vermedi\n");
  EXPECT_TRUE(content);
}

TEST_F(ContentQuery, ErrorWithoutContentGivesNothing) {
  service.answer.error = platform::Error{"cannot open display :99"};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(rec::shareable(service, *dispatch));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "shareable: cannot open display :99\n");
}

struct FilterCase {
  const char* name;
  std::int64_t layer;
  Rect frame;
  bool onScreen;
  bool listed;
};

class WindowFilter : public testing::TestWithParam<FilterCase> {};

// Catches wrong bounds (80 × 60 inclusive), a NaN size slipping through, and
// windows of other layers or off screen being listed.
TEST_P(WindowFilter, ListsOnlyOrdinaryVisibleWindows) {
  const auto& c = GetParam();
  Window w;
  w.windowLayer = c.layer;
  w.frame = c.frame;
  w.isOnScreen = c.onScreen;
  EXPECT_EQ(rec::listedWindow(w), c.listed);
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(Cases, WindowFilter,
                         testing::Values(FilterCase{"exactMinimum", 0, {0, 0, 80, 60}, true, true},
                                         FilterCase{"narrow", 0, {0, 0, 79.5, 600}, true, false},
                                         FilterCase{"low", 0, {0, 0, 600, 59}, true, false},
                                         FilterCase{"otherLayer", 3, {0, 0, 1000, 1000}, true, false},
                                         FilterCase{"negativeLayer", -1, {0, 0, 1000, 1000}, true, false},
                                         FilterCase{"offScreen", 0, {0, 0, 1000, 1000}, false, false},
                                         FilterCase{"nanWidth", 0, {0, 0, nan, 600}, true, false},
                                         FilterCase{"nanHeight", 0, {0, 0, 600, nan}, true, false},
                                         FilterCase{"negativeSizeCounts", 0, {500, 500, -300, -200}, true, true}),
                         dovrin::test::CaseName{});

struct ScaleCase {
  const char* name;
  std::optional<platform::DisplayMode> mode;
  double scale;
};

class ScaleOf : public testing::TestWithParam<ScaleCase> {};

// Catches a division by a zero width, a scale below 1, and a missing mode not
// giving 1.
TEST_P(ScaleOf, IsPixelsPerPointAtLeastOne) {
  auto dispatch = platform::sim::ManualDispatch::make();
  platform::sim::SimCaptureService service(dispatch);
  if (GetParam().mode) service.modes[9] = *GetParam().mode;
  EXPECT_DOUBLE_EQ(rec::scaleOf(service, 9), GetParam().scale);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScaleOf,
                         testing::Values(ScaleCase{"double", platform::DisplayMode{2880, 1440}, 2.0},
                                         ScaleCase{"one", platform::DisplayMode{1920, 1920}, 1.0},
                                         ScaleCase{"fractional", platform::DisplayMode{2400, 1600}, 1.5},
                                         ScaleCase{"noMode", std::nullopt, 1.0},
                                         ScaleCase{"fewerPixelsThanPoints", platform::DisplayMode{800, 1600}, 1.0},
                                         ScaleCase{"zeroWidth", platform::DisplayMode{1920, 0}, 1.0},
                                         ScaleCase{"negativeWidth", platform::DisplayMode{1920, -5}, 1.0}),
                         dovrin::test::CaseName{});

class Listing : public ContentQuery {};

// Catches missing keys, wrong kinds, a wrong display origin or scale, and
// windows without owner or title breaking the record.
TEST_F(Listing, BuildsDisplayAndWindowRecords) {
  auto content = twoDisplaysOneWindow();
  content.windows.push_back(Window{8, {0, 0, 300, 200}, 0, true, std::nullopt, nullptr});
  content.windows.push_back(Window{9, {0, 0, 50, 40}, 0, true, "small", nullptr});
  service.bounds[1] = Rect{0, 0, 1920, 1080};
  service.bounds[2] = Rect{-1440, -200, 1440, 900};
  service.modes[2] = platform::DisplayMode{2880, 1440};

  const rec::Json json = rec::listing(false, content, service);
  EXPECT_EQ(json, rec::Json::parse(R"({"granted":false,
    "displays":[{"id":1,"x":0.0,"y":0.0,"w":1920,"h":1080,"scale":1.0},
                {"id":2,"x":-1440.0,"y":-200.0,"w":1440,"h":900,"scale":2.0}],
    "windows":[{"id":7,"pid":321,"app":"Editör","title":"Belge \"1\"\n","x":100.0,"y":50.0,"w":800.0,"h":600.0},
               {"id":8,"pid":0,"app":"","title":"","x":0.0,"y":0.0,"w":300.0,"h":200.0}]})"));
  EXPECT_TRUE(json["displays"][0]["w"].is_number_integer());
  EXPECT_TRUE(json["displays"][0]["x"].is_number_float());
  EXPECT_TRUE(json["windows"][0]["w"].is_number_float());
  // The whole line stays one line however the title looks.
  EXPECT_EQ(json.dump().find('\n'), std::string::npos);
}

TEST_F(Listing, NoContentGivesEmptyArrays) {
  EXPECT_EQ(rec::listing(true, std::nullopt, service),
            rec::Json::parse(R"({"granted":true,"displays":[],"windows":[]})"));
}

}  // namespace
