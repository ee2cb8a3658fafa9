// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "platform/linux/x11/capture_service.h"
#include "stream_probe.h"
#include "support/test_windows.h"
#include "support/xvfb.h"

namespace dovrin::test {
namespace {

using namespace dovrin::platform;

// Checks how the X11 capture service lists windows and displays, by comparing its answer with what
// the tests set up on an Xvfb server. Most cases create windows or monitors through a TestDisplay,
// ask for a listing with listContent, and look up their own entries by id. ContentListing repeats
// its cases with and without a window manager, so expected positions come from the server itself.
// The last case points the service at an unreachable display instead. Pointers from findWindow
// lead into the listing, which must outlive them.
const Window* findWindow(const ShareableContent& c, xcb_window_t id) {
  for (const auto& w : c.windows)
    if (w.windowID == id) return &w;
  return nullptr;
}

// Gives the window's place in the listing, where a lower index is nearer the front. An absent
// window gives -1, which is less than any real index, so check presence first or an order
// comparison could pass by accident.
std::ptrdiff_t indexOf(const ShareableContent& c, xcb_window_t id) {
  for (std::size_t i = 0; i < c.windows.size(); ++i)
    if (c.windows[i].windowID == id) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

// The listing filter the recorder applies before it reports a window.
bool listed(const Window& w) {
  // Both size limits are inclusive: 80 by 60 passes, 79 by 60 does not.
  return w.windowLayer == 0 && w.frame.width >= 80 && w.frame.height >= 60 && w.isOnScreen;
}

enum class Manager { none, openbox };

class ContentListing : public XvfbSuite, public ::testing::WithParamInterface<Manager> {
 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before going on.
    if (IsSkipped()) return;
    if (GetParam() == Manager::openbox) {
      std::string why;
      wm_ = WindowManager::start(&why);
      // A window manager that cannot start skips the case with the reason instead of failing it.
      if (!wm_) GTEST_SKIP() << why;
    }
    display_ = TestDisplay::connect();
    ASSERT_TRUE(display_);
    service_ = platform::x11::makeCaptureService(systemDispatch());
  }

  // Where the window's contents are on the root window, as the server says.
  Rect rootFrame(xcb_window_t w) {
    // A window manager may put the window inside a frame, which makes its own x and y relative to
    // that frame. Translating the window's corner (0, 0) to the root gives the position on the
    // screen either way.
    XReply<xcb_translate_coordinates_reply_t> o(xcb_translate_coordinates_reply(
        display_->get(), xcb_translate_coordinates(display_->get(), w, display_->root(), 0, 0), nullptr));
    // Only the width and height are taken from the geometry, since its position is relative to the
    // parent.
    XReply<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(display_->get(), xcb_get_geometry(display_->get(), w), nullptr));
    if (!o || !g) return {};
    return {double(o->dst_x), double(o->dst_y), double(g->width), double(g->height)};
  }

  // Members are destroyed in reverse order: the service reference goes first, then the connection,
  // and the window manager last.
  std::unique_ptr<WindowManager> wm_;
  std::unique_ptr<TestDisplay> display_;
  std::shared_ptr<CaptureService> service_;
};

// Catches wrong ids, pids, application names (ASCII and Latin-1 classes),
// titles (UTF-8, Latin-1, invalid bytes) and frames in the listing, with and
// without a window manager.
TEST_P(ContentListing, DescribesEachWindowAsItsClientDeclaredIt) {
  const std::string utf8Title = "\xC5\xBB\xC3\xB3\xC5\x82w \xE2\x9C\x93";
  const auto a = display_->createWindow(
      WindowSpec::at(40, 50, 300, 200).withNetWmName(utf8Title).withPid(4242).withWmClass("AppA"));
  const auto b = display_->createWindow(WindowSpec::at(400, 60, 200, 120)
                                            .withWmName("caf\xE9")
                                            .withWmClass("AppB"));  // no _NET_WM_PID: found through X-Resource
  // Shares pid 4242 with the first window but sets no class, so both must lead to the same
  // application. The two bytes \xFF and \xFE can never occur in valid UTF-8.
  const auto c = display_->createWindow(
      WindowSpec::at(100, 300, 160, 100).withNetWmName(std::string("bad\xFF\xFE name")).withPid(4242));
  // Has a pid of its own, so its Latin-1 class names a separate application.
  const auto d = display_->createWindow(WindowSpec::at(700, 300, 160, 100).withPid(4343).withWmClass("Gar\xE7on"));
  for (auto w : {a, b, c, d})
    ASSERT_TRUE(display_->map(w)) << std::hex << w << " of " << a << " " << b << " " << c << " " << d;

  const auto content = listContent(*service_);
  ASSERT_TRUE(content);
  const Window* wa = findWindow(*content, a);
  const Window* wb = findWindow(*content, b);
  const Window* wc = findWindow(*content, c);
  const Window* wd = findWindow(*content, d);
  ASSERT_TRUE(wa && wb && wc && wd);

  EXPECT_EQ(wa->title, utf8Title);
  // The Latin-1 byte E9 becomes the two UTF-8 bytes C3 A9.
  EXPECT_EQ(wb->title, std::string("caf\xC3\xA9"));
  // Each invalid byte is replaced by its own U+FFFD (EF BF BD), so two bad bytes give two
  // replacements and the text around them survives.
  EXPECT_EQ(wc->title, std::string("bad\xEF\xBF\xBD\xEF\xBF\xBD name"));

  ASSERT_TRUE(wa->owningApplication && wb->owningApplication && wc->owningApplication);
  EXPECT_EQ(wa->owningApplication->processID, 4242);
  EXPECT_EQ(wa->owningApplication->applicationName, "AppA");
  EXPECT_EQ(wc->owningApplication, wa->owningApplication) << "one process, one application";
  // This window declares no pid, and the test process itself opened the connection that created
  // it.
  EXPECT_EQ(wb->owningApplication->processID, getpid());
  EXPECT_EQ(wb->owningApplication->applicationName, "AppB");
  ASSERT_TRUE(wd->owningApplication);
  EXPECT_EQ(wd->owningApplication->applicationName, "Gar\xC3\xA7on") << "a WM_CLASS of type STRING is Latin-1";
  const auto& apps = content->applications;
  EXPECT_EQ(std::count_if(apps.begin(), apps.end(), [](const auto& app) { return app->processID == 4242; }), 1);

  for (auto [id, w] : {std::pair{a, wa}, std::pair{b, wb}, std::pair{c, wc}}) {
    // The server is asked for the position because a window manager may have placed the window
    // elsewhere than requested.
    const Rect expected = rootFrame(id);
    EXPECT_EQ(w->frame.x, expected.x);
    EXPECT_EQ(w->frame.y, expected.y);
    EXPECT_TRUE(w->isOnScreen);
    EXPECT_EQ(w->windowLayer, 0);
  }
  EXPECT_EQ(wa->frame.width, 300);
  EXPECT_EQ(wa->frame.height, 200);
  // The requested position is certain only when no window manager can move the window.
  if (GetParam() == Manager::none) {
    EXPECT_EQ(wa->frame.x, 40);
    EXPECT_EQ(wa->frame.y, 50);
  }
}

// Catches minimised, unmapped and dock windows that the recorder's listing
// would report, and a front-to-back order turned around.
TEST_P(ContentListing, MarksWhatTheListingLeavesOutAndOrdersFrontToBack) {
  const auto lower = display_->createWindow(WindowSpec::at(10, 10, 200, 200).withNetWmName("lower"));
  const auto upper = display_->createWindow(WindowSpec::at(60, 60, 200, 200).withNetWmName("upper"));
  const auto dock = display_->createWindow(
      WindowSpec::at(0, 680, 1280, 40).withNetWmName("dock").withWindowType("_NET_WM_WINDOW_TYPE_DOCK"));
  // Created but left out of the mapping loop below, so it stays unmapped.
  const auto hidden = display_->createWindow(WindowSpec::at(300, 300, 200, 200).withNetWmName("hidden"));
  const auto minimised = display_->createWindow(WindowSpec::at(500, 300, 200, 200).withNetWmName("min"));
  const auto popup = display_->createWindow(WindowSpec::at(700, 100, 200, 200).withOverrideRedirect(true));
  for (auto w : {lower, upper, dock, minimised, popup}) ASSERT_TRUE(display_->map(w));
  // Raised explicitly, so the expected order does not rest on how mapping stacks the windows.
  display_->raise(upper);
  ASSERT_TRUE(display_->minimise(minimised));

  const auto all = listContent(*service_);
  ASSERT_TRUE(all);
  ASSERT_TRUE(findWindow(*all, lower) && findWindow(*all, upper));
  EXPECT_LT(indexOf(*all, upper), indexOf(*all, lower)) << "the window on top comes first";
  EXPECT_TRUE(listed(*findWindow(*all, upper)));
  for (auto w : {dock, hidden, minimised, popup}) {
    // Leaving the window out and reporting it with values that listed() rejects are both
    // acceptable here.
    if (const Window* found = findWindow(*all, w)) {
      EXPECT_FALSE(listed(*found)) << std::hex << w;
    }
  }
  ASSERT_TRUE(findWindow(*all, dock));
  // At 40 pixels high the dock already fails the size limit of listed(), so its layer needs a
  // check of its own.
  EXPECT_NE(findWindow(*all, dock)->windowLayer, 0);
  ASSERT_TRUE(findWindow(*all, popup));
  EXPECT_NE(findWindow(*all, popup)->windowLayer, 0);
  if (GetParam() == Manager::openbox) {
    ASSERT_TRUE(findWindow(*all, minimised)) << "a minimised window is still a client of the window manager";
    EXPECT_FALSE(findWindow(*all, minimised)->isOnScreen);
  }

  // With onScreenOnly set, unmapped and minimised windows must be absent altogether, not just
  // marked.
  const auto onScreen = listContent(*service_, true);
  ASSERT_TRUE(onScreen);
  EXPECT_FALSE(findWindow(*onScreen, hidden));
  EXPECT_FALSE(findWindow(*onScreen, minimised));
  EXPECT_TRUE(findWindow(*onScreen, upper));
}

// A case here must hold under both values, or test the parameter before expecting exact positions.
INSTANTIATE_TEST_SUITE_P(WindowManagers, ContentListing, ::testing::Values(Manager::none, Manager::openbox),
                         [](const auto& tc) { return tc.param == Manager::none ? "NoWindowManager" : "Openbox"; });

class Monitors : public XvfbSuite {};

// Catches displays that are not the RandR monitors, lose their global origin,
// or a main display that is not the primary monitor.
TEST_F(Monitors, EachRandrMonitorIsADisplayWithItsOrigin) {
  auto display = TestDisplay::connect();
  ASSERT_TRUE(display);
  // The primary monitor is the second one and starts at x = 640, so taking the first as main or
  // dropping the origin both show up.
  ASSERT_TRUE(display->setMonitors({{"LEFT", 0, 0, 640, 720, false}, {"RIGHT", 640, 0, 640, 720, true}}));
  auto service = platform::x11::makeCaptureService(systemDispatch());
  const auto content = listContent(*service);
  ASSERT_TRUE(content);
  ASSERT_EQ(content->displays.size(), 2u);
  // A display's id is the atom of its monitor's name.
  const auto left = display->atom("LEFT"), right = display->atom("RIGHT");
  // The order of the displays is left open; counting each id exactly once also rules out
  // duplicates.
  std::vector<std::uint32_t> ids{content->displays[0].displayID, content->displays[1].displayID};
  EXPECT_TRUE(std::count(ids.begin(), ids.end(), left) == 1 && std::count(ids.begin(), ids.end(), right) == 1);
  for (const auto& d : content->displays) {
    EXPECT_EQ(d.width, 640);
    EXPECT_EQ(d.height, 720);
  }
  const Rect r = service->displayBounds(right);
  EXPECT_EQ(r.x, 640);
  EXPECT_EQ(r.y, 0);
  EXPECT_EQ(r.width, 640);
  EXPECT_EQ(service->displayBounds(left).x, 0);
  EXPECT_EQ(service->mainDisplayID(), right);
  const auto mode = service->displayMode(right);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->pixelWidth, mode->width);
  // An id that belongs to no monitor gives no mode.
  EXPECT_FALSE(service->displayMode(12345));
}

// Catches a service that connects when made, or answers the permission
// question wrongly for a display that cannot be reached.
TEST(CaptureAccess, AnswersWhetherTheDisplayCanBeReached) {
  const char* saved = std::getenv("DISPLAY");
  // Copied because changing the environment may invalidate the pointer from getenv.
  const std::string restore = saved ? saved : "";
  setenv("DISPLAY", ":9999", 1);
  auto service = platform::x11::makeCaptureService(systemDispatch());
  EXPECT_FALSE(service->preflightScreenCaptureAccess());
  EXPECT_FALSE(service->requestScreenCaptureAccess());
  // The callback shares ownership of the promise, so an answer after the timeout still has
  // somewhere to go.
  auto content = std::make_shared<std::promise<std::optional<Error>>>();
  auto f = content->get_future();
  service->getShareableContent(false, true, [content](auto, std::optional<Error> e) { content->set_value(e); });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto err = f.get();
  ASSERT_TRUE(err);
  EXPECT_NE(err->description.find(":9999"), std::string::npos) << err->description;
  // An unset DISPLAY is removed again, since an empty value is not the same as none.
  if (saved)
    setenv("DISPLAY", restore.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

}  // namespace
}  // namespace dovrin::test
