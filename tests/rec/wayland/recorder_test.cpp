// SPDX-License-Identifier: GPL-2.0-or-later
// The built recorder on a headless Wayland desktop: mutter on 1280 × 720
// virtual monitors, consent and frames through the ScreenCast portal and
// PipeWire, a client drawing a known picture (see pattern_client.cpp).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rec/e2e/recording.h"
#include "rec/wayland/pattern_checks.h"
#include "support/scheduling_probe.h"
#include "support/wayland/desktop.h"

namespace {

using namespace std::chrono_literals;
using dovrin::test::HostedProcess;
using dovrin::test::Json;
using dovrin::test::Recording;
using dovrin::test::ScratchDir;
using dovrin::test::WaylandDesktop;
using namespace dovrin::test::wayland;
using Portal = WaylandDesktop::Options::Portal;

constexpr int kBandHeight = 80;
constexpr std::uint32_t kMagenta = 0xFF00FF;
const std::string kData = WAYLAND_TEST_DATA;

// The consents the tests start from: a permission store of an earlier run
// and the restore token it handed out.
struct Consent {
  const char* store;
  const char* token;
};
const Consent kFirstMonitor{"/screencast.gvdb", "/token.txt"};
const Consent kBothMonitors{"/two-monitors.gvdb", "/two-monitors-token.txt"};

// Starts a desktop of its own for a test, with its environment in this
// process and the recorder made to use the portal.
class DesktopTest : public ::testing::Test {
 protected:
  void startDesktop(WaylandDesktop::Options options, std::optional<Consent> consent) {
    if (consent) options.seedStore = kData + consent->store;
    std::string why;
    desktop = WaylandDesktop::start(options, &why);
    ASSERT_TRUE(desktop) << why;
    std::cout << "test desktop up in " << desktop->startupMilliseconds() << " ms\n";
    desktop->exportEnvironment();
    ::setenv("DOVRIN_CAPTURE", "wayland", 1);
    if (!consent) return;
    std::filesystem::create_directories(tokenFile().parent_path());
    std::filesystem::copy_file(kData + consent->token, tokenFile());
    std::filesystem::permissions(tokenFile(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  virtual std::vector<std::string> clientCommand() const { return {WAYLAND_PATTERN_PATH}; }

  void showPattern() {
    client = std::make_unique<HostedProcess>(clientCommand(), HostedProcess::Options{});
    const auto ready = client->readLine(30s);
    ASSERT_TRUE(ready && ready->rfind("READY", 0) == 0) << client->err();
  }

  void openPointer() {
    std::string why;
    pointer = dovrin::test::RemotePointer::open(&why);
    ASSERT_TRUE(pointer) << why;
  }

  // Clicks `points` over and over until `done` holds: the dialog appears
  // when the portal is ready, and a click before it lands on the desktop.
  bool clickUntil(const std::vector<std::pair<double, double>>& points, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& [x, y] : points) pointer->click(x, y);
      if (done()) return true;
    }
    return false;
  }

  std::optional<int> clickUntilExit(HostedProcess& process, const std::vector<std::pair<double, double>>& points) {
    std::optional<int> status;
    clickUntil(points, [&] { return (status = process.wait(1000ms)).has_value(); });
    return status;
  }

  // Records `options` for `duration`, then stops.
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

  std::unique_ptr<WaylandDesktop> desktop;
  std::unique_ptr<HostedProcess> client;  // goes before the desktop
  std::unique_ptr<dovrin::test::RemotePointer> pointer;
  ScratchDir dir;
};

// With the consent of an earlier run kept (a permission store and its
// restore token), and the pattern client shown full screen.
class SeededDesktop : public DesktopTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startDesktop({}, kFirstMonitor));
    ASSERT_NO_FATAL_FAILURE(showPattern());
  }
};

// The recording ends with status 0 and one "done" line whose frame count is
// what the playable file holds.
void expectFinishedFile(Recording& rec, const std::filesystem::path& out) {
  ASSERT_EQ(rec.finish(), 0) << rec.process().err();
  const auto done = rec.eventsNamed("done");
  ASSERT_EQ(done.size(), 1u) << rec.process().out();
  const auto video = dovrin::test::probe(out);
  ASSERT_TRUE(video.readable) << rec.process().out() << rec.process().err() << std::filesystem::file_size(out);
  EXPECT_EQ(video.codec, "h264");
  EXPECT_EQ(static_cast<std::int64_t>(video.frameTimes.size()), done[0]["frames"].get<std::int64_t>());
}

// Catches outputs missing from the listing or with wrong geometry, and
// windows made up where Wayland shows none.
TEST_F(SeededDesktop, ListShowsTheVirtualMonitorAndNoWindows) {
  const Json listing = command("list");
  EXPECT_EQ(listing["granted"], true);
  expectOneMonitorListed(listing);
}

// Catches access answered from the portal alone, or a kept consent ignored.
TEST_F(SeededDesktop, AccessFollowsTheKeptConsent) {
  EXPECT_EQ(command("access"), Json::parse(R"({"granted":true})"));
  std::filesystem::remove(tokenFile());
  EXPECT_EQ(command("access"), Json::parse(R"({"granted":false})"));
}

// Catches frames lost or doubled by the pacing, the client's picture out of
// place or stale, and a file that does not play.
TEST_F(SeededDesktop, RecordsTheMovingClient) {
  const auto out = dir / "moving.mp4";
  auto rec = recordAndStop({"--out", out.string(), "--fps", "30"}, 5000ms);
  const auto done = rec->eventsNamed("done");
  ASSERT_EQ(done.size(), 1u) << rec->process().out() << rec->process().err();
  const double seconds = done[0]["seconds"].get<double>();
  const auto frames = done[0]["frames"].get<std::int64_t>();
  EXPECT_NEAR(static_cast<double>(frames), seconds * 30, 1.0);
  EXPECT_GT(std::filesystem::file_size(out), 10'000u);
  const auto video = dovrin::test::probe(out);
  ASSERT_TRUE(video.readable);
  EXPECT_EQ(video.codec, "h264");
  EXPECT_EQ(video.width, kWidth);
  EXPECT_EQ(video.height, kHeight);
  EXPECT_EQ(static_cast<std::int64_t>(video.frameTimes.size()), frames);

  const auto first = dovrin::test::frameRgb(out, 0);
  const auto last = dovrin::test::frameRgb(out, frames - 1);
  ASSERT_EQ(last.size(), std::size_t(kWidth) * kHeight * 3);
  expectColour(last, kWidth, 320, 220, kRed);
  expectColour(last, kWidth, 960, 220, kGreen);
  expectColour(last, kWidth, 320, 500, kBlue);
  expectColour(last, kWidth, 960, 500, kWhite);
  // Stale colour seams would show at the quadrants' edges.
  expectColour(last, kWidth, 636, 356, kRed);
  expectColour(last, kWidth, 644, 364, kWhite);
  EXPECT_GT(timeCode(last), timeCode(first)) << "the client's clock did not advance in the file";
  const auto digests = dovrin::test::frameDigests(out);
  EXPECT_GT(std::set<std::string>(digests.begin(), digests.end()).size(), 1u) << "nothing moved in the file";
}

// The client showing a new numbered picture 12 times a second, below the
// recording's 15: every picture fits a frame of its own. A low rate, so that
// a loaded machine still encodes each picture before the next frame is due.
class NumberedClient : public SeededDesktop {
 protected:
  std::vector<std::string> clientCommand() const override { return {WAYLAND_PATTERN_PATH, "--numbered", "12"}; }
};

// The pictures the client says the compositor put on screen: number and when.
std::map<std::int64_t, double> shownPictures(const std::string& out) {
  std::map<std::int64_t, double> shown;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word;
    std::int64_t number = 0;
    double seconds = 0;
    if (words >> word >> number >> seconds && word == "SHOWN") shown[number] = seconds;
  }
  return shown;
}

// " 3 4 6 …", for a failure's message.
std::string listed(const std::vector<std::int64_t>& numbers) {
  std::ostringstream list;
  for (const auto n : numbers) list << " " << n;
  return list.str();
}

// A loaded machine that kept threads waiting half a frame interval around a
// picture's showing may have kept the encoder from the picture before it in
// time: the recorder then repeats a frame rather than fall behind, by design.
bool encoderMayHaveWaited(const dovrin::test::SchedulingProbe& machine, double shownAt) {
  using Clock = dovrin::test::SchedulingProbe::Clock;
  constexpr double kInterval = 1.0 / 15;
  const auto at = [](double seconds) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  };
  const auto waited = machine.heldBack(at(shownAt - kInterval), at(shownAt + 2 * kInterval));
  return std::chrono::duration<double>(waited).count() >= kInterval / 2;
}

// Catches pictures the compositor sent that never reach the file: two that
// come within one frame interval must not meet in the recorder's one-picture
// slot, nor a new one after a repeat be taken for an encoder running behind.
// Every number shown between the file's first and last is in the file, in
// order. The compositor itself sends no picture sooner after the one before
// than the recorder's rate limit (a quarter above its frame rate) allows; a
// starved one shows some that soon, and those may be missing. It also skips
// one shown a little sooner than that after the picture it last sent, and
// sends it by a timer that a busy compositor can run only after the next
// picture is shown: one in thirty may be lost so, before it reaches us. A
// fault in the hand-off loses many more (a fifth, on the code this caught).
TEST_F(NumberedClient, EveryShownPictureReachesTheFile) {
  const auto out = dir / "numbered.mp4";
  const dovrin::test::SchedulingProbe machine;
  // Only the band: a small picture that even a loaded machine encodes in time.
  auto rec = recordAndStop({"--out", out.string(), "--fps", "15", "--rect", "0,0,1280,80"}, 8000ms);
  client->kill(SIGTERM);
  ASSERT_TRUE(client->wait(30s)) << "the client did not stop";
  const auto shown = shownPictures(client->out());
  const auto video = dovrin::test::probe(out);
  ASSERT_TRUE(video.readable) << rec->process().err();
  std::vector<std::int64_t> numbers;
  for (const auto& rgb : dovrin::test::allFramesRgb(out, kWidth, kBandHeight)) numbers.push_back(timeCode(rgb));
  ASSERT_GT(numbers.size(), 60u);
  const auto disorder = std::is_sorted_until(numbers.begin(), numbers.end());
  EXPECT_TRUE(disorder == numbers.end()) << "pictures out of order: frame " << disorder - numbers.begin() << " shows "
                                         << (disorder == numbers.end() ? 0 : *disorder) << " after "
                                         << *std::prev(disorder) << "; the file shows" << listed(numbers);
  const std::set<std::int64_t> inFile(numbers.begin(), numbers.end());
  constexpr double kSoonest = 1.0 / 18.75 + 0.002;  // the limit, and the compositor's clock rounding
  std::vector<std::int64_t> missing;
  std::size_t expected = 0, tooSoon = 0, heldBack = 0;
  std::optional<double> before;
  for (const auto& [n, at] : shown) {
    const bool soon = before && at - *before < kSoonest;
    before = at;
    if (n <= numbers.front() || n >= numbers.back() || inFile.count(n)) {
      expected += n > numbers.front() && n < numbers.back();
      continue;
    }
    ++expected;
    if (soon)
      ++tooSoon;
    else if (encoderMayHaveWaited(machine, at))
      ++heldBack;
    else
      missing.push_back(n);
  }
  std::cout << expected << " pictures shown within the recording; missing: " << tooSoon
            << " that came too soon after the one before, " << heldBack
            << " while the machine kept threads waiting (worst wait " << machine.worstWait().count() << " ms)\n";
  EXPECT_GT(expected, 30u) << "the compositor showed too few of the client's pictures to tell";
  const std::size_t skippedByTheCompositor = expected / 30;
  EXPECT_LE(missing.size(), skippedByTheCompositor)
      << missing.size() << " of " << expected << " pictures shown from " << numbers.front() << " to " << numbers.back()
      << " are not in the file:" << listed(missing) << "; the file shows" << listed(numbers);
  if (!missing.empty()) std::cout << "missing with the machine quiet around them:" << listed(missing) << "\n";
}

// Catches a rectangle cut at the wrong scale or off by some pixels: the
// quadrants meet at the middle of the screen, which is the middle of the cut.
TEST_F(SeededDesktop, RectCutsExactPixels) {
  const auto out = dir / "rect.mp4";
  auto rec = recordAndStop({"--out", out.string(), "--rect", "600,330,80,60"}, 1500ms);
  const auto started = rec->eventsNamed("started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["w"], 80);
  EXPECT_EQ(started[0]["h"], 60);
  const auto video = dovrin::test::probe(out);
  ASSERT_TRUE(video.readable);
  ASSERT_EQ(video.width, 80);
  ASSERT_EQ(video.height, 60);
  const auto rgb = dovrin::test::frameRgb(out, static_cast<std::int64_t>(video.frameTimes.size()) - 1);
  expectColour(rgb, 80, 36, 26, kRed);
  expectColour(rgb, 80, 43, 26, kGreen);
  expectColour(rgb, 80, 36, 33, kBlue);
  expectColour(rgb, 80, 43, 33, kWhite);
}

struct OffDisplayCase {
  const char* name;
  std::vector<std::string> monitors;
  const char* rect;
  int width, height;
  struct Point {
    int x, y;
    std::uint32_t colour;
  };
  std::vector<Point> expected;  // in the file's pictures
};
void PrintTo(const OffDisplayCase& c, std::ostream* os) {
  *os << c.name;
}

class RectOffTheDisplay : public DesktopTest, public ::testing::WithParamInterface<OffDisplayCase> {
 protected:
  void SetUp() override {
    WaylandDesktop::Options options;
    options.monitors = GetParam().monitors;
    ASSERT_NO_FATAL_FAILURE(startDesktop(options, kFirstMonitor));
    ASSERT_NO_FATAL_FAILURE(showPattern());
  }
};

// Catches a rectangle reaching past the monitor stretched over the whole
// picture, or one wholly off it failing the recording: what is the display
// is the pattern, at one scale, and the rest is black.
TEST_P(RectOffTheDisplay, BlackWhereItHoldsNoDisplay) {
  const auto& c = GetParam();
  const auto out = dir / "off.mp4";
  auto rec = recordAndStop({"--out", out.string(), "--rect", c.rect}, 1500ms);
  const auto started = rec->eventsNamed("started");
  ASSERT_EQ(started.size(), 1u) << rec->process().out() << rec->process().err();
  EXPECT_EQ(started[0]["w"], c.width);
  EXPECT_EQ(started[0]["h"], c.height);
  expectFinishedFile(*rec, out);
  const auto video = dovrin::test::probe(out);
  ASSERT_EQ(video.width, c.width);
  ASSERT_EQ(video.height, c.height);
  const auto rgb = dovrin::test::frameRgb(out, static_cast<std::int64_t>(video.frameTimes.size()) - 1);
  for (const auto& p : c.expected) expectColour(rgb, c.width, p.x, p.y, p.colour);
}

constexpr std::uint32_t kBlack = 0x000000;

INSTANTIATE_TEST_SUITE_P(
    Wayland, RectOffTheDisplay,
    ::testing::Values(
        // Columns [0, 80) are the monitor's last 80, the green quadrant; the rest is off it.
        OffDisplayCase{
            "partlyOff",
            {},
            "1200,100,200,200",
            200,
            200,
            {{40, 100, kGreen}, {76, 190, kGreen}, {84, 100, kBlack}, {150, 20, kBlack}, {190, 190, kBlack}}},
        // The same rectangle where a second monitor lies to the right: it is still the first monitor's.
        OffDisplayCase{
            "acrossTwoMonitors",
            {"1280x720", "1280x720"},
            "1200,100,200,200",
            200,
            200,
            {{40, 100, kGreen}, {76, 190, kGreen}, {84, 100, kBlack}, {150, 20, kBlack}, {190, 190, kBlack}}},
        OffDisplayCase{
            "whollyOff", {}, "5000,5000,100,100", 100, 100, {{2, 2, kBlack}, {50, 50, kBlack}, {97, 97, kBlack}}}),
    [](const auto& c) { return std::string(c.param.name); });

struct CursorCase {
  const char* name;
  const char* cursor;
  std::uint32_t underPointer;
};
void PrintTo(const CursorCase& c, std::ostream* os) {
  *os << c.name;
}

class CursorModes : public SeededDesktop, public ::testing::WithParamInterface<CursorCase> {};

// Catches --cursor not reaching the portal: the client's pointer is a magenta
// square, put over the green quadrant.
TEST_P(CursorModes, PointerShownOrHidden) {
  ASSERT_NO_FATAL_FAILURE(openPointer());
  ASSERT_TRUE(pointer->moveTo(1000, 200));
  const auto out = dir / "cursor.mp4";
  auto rec = recordAndStop({"--out", out.string(), "--cursor", GetParam().cursor}, 1500ms);
  const auto video = dovrin::test::probe(out);
  ASSERT_TRUE(video.readable);
  const auto rgb = dovrin::test::frameRgb(out, static_cast<std::int64_t>(video.frameTimes.size()) - 1);
  expectColour(rgb, kWidth, 1010, 210, GetParam().underPointer);
  expectColour(rgb, kWidth, 1100, 300, kGreen);
}

INSTANTIATE_TEST_SUITE_P(Wayland, CursorModes,
                         ::testing::Values(CursorCase{"shown", "1", kMagenta}, CursorCase{"hidden", "0", kGreen}),
                         [](const auto& c) { return std::string(c.param.name); });

struct StopCase {
  const char* name;
  std::function<void(Recording&)> stop;
};
void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class StopPaths : public SeededDesktop, public ::testing::WithParamInterface<StopCase> {};

// Catches a way of ending that leaves the file unfinished.
TEST_P(StopPaths, FinishTheFile) {
  const auto out = dir / "stop.mp4";
  Recording rec({"--out", out.string()});
  ASSERT_TRUE(rec.started()) << rec.process().err();
  rec.recordFor(1000ms);
  GetParam().stop(rec);
  expectFinishedFile(rec, out);
}

INSTANTIATE_TEST_SUITE_P(Wayland, StopPaths,
                         ::testing::Values(StopCase{"stopLine", [](Recording& r) { r.send("stop"); }},
                                           StopCase{"endOfInput", [](Recording& r) { r.process().closeStdin(); }},
                                           StopCase{"sigterm", [](Recording& r) { r.process().kill(SIGTERM); }},
                                           StopCase{"sigint", [](Recording& r) { r.process().kill(SIGINT); }},
                                           StopCase{"pauseResumeStop",
                                                    [](Recording& r) {
                                                      r.send("pause");
                                                      r.recordFor(700ms);
                                                      r.send("resume");
                                                      r.recordFor(700ms);
                                                      r.send("stop");
                                                    }}),
                         [](const auto& c) { return std::string(c.param.name); });

struct LossCase {
  const char* name;
  pid_t (WaylandDesktop::*victim)() const;
};
void PrintTo(const LossCase& c, std::ostream* os) {
  *os << c.name;
}

class StreamLoss : public SeededDesktop, public ::testing::WithParamInterface<LossCase> {};

// Catches a recorder that hangs, exits silently or leaves a broken file when
// the compositor or PipeWire goes away mid-recording.
TEST_P(StreamLoss, ErrorThenFinishedFile) {
  const auto out = dir / "lost.mp4";
  Recording rec({"--out", out.string()});
  ASSERT_TRUE(rec.started()) << rec.process().err();
  rec.recordFor(1500ms);
  ASSERT_EQ(::kill(((*desktop).*GetParam().victim)(), SIGKILL), 0);
  const auto status = rec.finish(60s);
  ASSERT_TRUE(status) << "the recorder hung after the stream ended";
  EXPECT_EQ(*status, 0) << rec.process().err();
  const auto errors = rec.eventsNamed("error");
  ASSERT_FALSE(errors.empty()) << rec.process().out();
  EXPECT_EQ(errors[0]["code"], "failed");
  const auto done = rec.eventsNamed("done");
  ASSERT_EQ(done.size(), 1u) << rec.process().out();
  const auto video = dovrin::test::probe(out);
  ASSERT_TRUE(video.readable);
  EXPECT_EQ(static_cast<std::int64_t>(video.frameTimes.size()), done[0]["frames"].get<std::int64_t>());
}

INSTANTIATE_TEST_SUITE_P(Wayland, StreamLoss,
                         ::testing::Values(LossCase{"compositor", &WaylandDesktop::mutterPid},
                                           LossCase{"pipewire", &WaylandDesktop::pipewirePid}),
                         [](const auto& c) { return std::string(c.param.name); });

// Catches a window id taken for something the portal could capture.
TEST_F(SeededDesktop, AnyWindowIsNowindow) {
  const auto out = dir / "window.mp4";
  Recording rec({"--out", out.string(), "--window", "1"});
  ASSERT_EQ(rec.finish(), 2);
  ASSERT_EQ(rec.events().size(), 1u);
  EXPECT_EQ(rec.events()[0], Json::parse(R"({"ev":"error","code":"nowindow","msg":""})"));
  EXPECT_FALSE(std::filesystem::exists(out));
}

// With no consent kept: the portal shows its dialog (at the middle of the
// first monitor), which the tests click through mutter's remote-desktop input.
class FreshDesktop : public DesktopTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startDesktop({}, std::nullopt));
    ASSERT_NO_FATAL_FAILURE(openPointer());
  }
};

// Where the GNOME dialog puts its controls on a 1280 × 720 monitor; with two
// monitors the second row is the second monitor. A click on a row selects it.
const std::pair<double, double> kMonitorRow{640, 386}, kSecondMonitorRow{640, 441}, kShare{852, 233}, kCancel{430, 233};

// Catches consent that is not kept, kept readable by others, or not seen by access.
TEST_F(FreshDesktop, AcceptedDialogGrantsAndKeepsTheConsent) {
  EXPECT_EQ(command("access"), Json::parse(R"({"granted":false})"));
  HostedProcess request({DOVRIN_REC_PATH, "request"}, {});
  const auto status = clickUntilExit(request, {kMonitorRow, kShare});
  ASSERT_EQ(status, 0) << request.err();
  EXPECT_EQ(Json::parse(request.out(), nullptr, false), Json::parse(R"({"granted":true})"));
  struct stat st {};
  ASSERT_EQ(::stat(tokenFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GT(st.st_size, 8);
  EXPECT_EQ(command("access"), Json::parse(R"({"granted":true})"));
}

// Catches a declined request answered as granted.
TEST_F(FreshDesktop, DeclinedDialogIsNotGranted) {
  HostedProcess request({DOVRIN_REC_PATH, "request"}, {});
  const auto status = clickUntilExit(request, {kCancel});
  ASSERT_EQ(status, 0) << request.err();
  EXPECT_EQ(Json::parse(request.out(), nullptr, false), Json::parse(R"({"granted":false})"));
  EXPECT_FALSE(std::filesystem::exists(tokenFile()));
  EXPECT_EQ(command("access"), Json::parse(R"({"granted":false})"));
}

// Catches a recording that goes on, or fails as something else, when the
// user declines to share the screen.
TEST_F(FreshDesktop, RecordingDeclinedInTheDialogIsDenied) {
  const auto out = dir / "declined.mp4";
  HostedProcess rec({DOVRIN_REC_PATH, "record", "--out", out.string()}, {});
  const auto status = clickUntilExit(rec, {kCancel});
  ASSERT_EQ(status, 2) << rec.out() << rec.err();
  const Json first = Json::parse(rec.out().substr(0, rec.out().find('\n')), nullptr, false);
  EXPECT_EQ(first["ev"], "error");
  EXPECT_EQ(first["code"], "denied");
}

// Waits until `condition` holds, up to a deadline generous for a loaded machine.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// Whether the portal's dialog comes up while `process` waits for it (false
// when the process ends first).
bool dialogShownWhileRunning(HostedProcess& process) {
  bool ended = false;
  eventually([&] { return dovrin::test::portalDialogShown() || (ended = process.wait(0ms).has_value()); });
  return !ended && dovrin::test::portalDialogShown();
}

// Catches a signal during request answered as a failed recording: the host
// gets the refusal's line and status, and the dialog does not stay up.
TEST_F(FreshDesktop, SignalDuringRequestIsARefusal) {
  HostedProcess request({DOVRIN_REC_PATH, "request"}, {});
  ASSERT_TRUE(dialogShownWhileRunning(request)) << request.out() << request.err();
  request.kill(SIGTERM);
  ASSERT_EQ(request.wait(30s), 0) << request.out() << request.err();
  EXPECT_EQ(Json::parse(request.out(), nullptr, false), Json::parse(R"({"granted":false})"));
  EXPECT_TRUE(eventually([] { return !dovrin::test::portalDialogShown(); })) << "the dialog stayed up";
}

const std::vector<std::string> kTwoMonitors{"1280x720", "1280x720"};

// The pattern client's quadrants are there, or the empty desktop instead.
void expectPattern(const std::vector<std::uint8_t>& rgb, bool shown) {
  ASSERT_EQ(rgb.size(), std::size_t(kWidth) * kHeight * 3);
  const auto red = dovrin::test::pixel(rgb, kWidth, 320, 220), green = dovrin::test::pixel(rgb, kWidth, 960, 220);
  EXPECT_EQ(dovrin::test::near(red, kRed) && dovrin::test::near(green, kGreen), shown)
      << "(320,220) is " << red.r << "," << red.g << "," << red.b << "; (960,220) is " << green.r << "," << green.g
      << "," << green.b;
}

// The id `list` gives the monitor at `index` (the first is at the desktop's origin).
std::string displayId(std::size_t index) {
  const Json listing = command("list");
  EXPECT_EQ(listing["displays"].size(), 2u) << listing;
  if (listing["displays"].size() <= index) return "0";
  return std::to_string(listing["displays"][index]["id"].get<std::uint32_t>());
}

struct MonitorCase {
  const char* name;
  std::size_t index;
  bool showsPattern;  // the pattern client is full screen on the first monitor
};
void PrintTo(const MonitorCase& c, std::ostream* os) {
  *os << c.name;
}

// Two monitors of one size side by side, a kept consent for both.
class TwoMonitors : public DesktopTest, public ::testing::WithParamInterface<MonitorCase> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startDesktop({"", kTwoMonitors}, kBothMonitors));
    ASSERT_NO_FATAL_FAILURE(showPattern());
  }
};

// Catches a consent for one monitor only, or --display matched to the wrong
// shared stream when the monitors differ only in their place.
TEST_P(TwoMonitors, RecordsTheChosenMonitorWithoutAsking) {
  const auto out = dir / "monitor.mp4";
  auto rec = recordAndStop({"--out", out.string(), "--display", displayId(GetParam().index)}, 1500ms);
  const auto video = dovrin::test::probe(out);
  ASSERT_TRUE(video.readable) << rec->process().err();
  ASSERT_EQ(video.width, kWidth);
  ASSERT_EQ(video.height, kHeight);
  expectPattern(dovrin::test::frameRgb(out, static_cast<std::int64_t>(video.frameTimes.size()) - 1),
                GetParam().showsPattern);
}

INSTANTIATE_TEST_SUITE_P(Wayland, TwoMonitors,
                         ::testing::Values(MonitorCase{"first", 0, true}, MonitorCase{"second", 1, false}),
                         [](const auto& c) { return std::string(c.param.name); });

struct RegrantCase {
  const char* name;
  std::vector<std::pair<double, double>> clicks;
  bool granted;
};
void PrintTo(const RegrantCase& c, std::ostream* os) {
  *os << c.name;
}

// Two monitors and a kept consent for the first.
class Regrant : public DesktopTest, public ::testing::WithParamInterface<RegrantCase> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startDesktop({"", kTwoMonitors}, kFirstMonitor));
    ASSERT_NO_FATAL_FAILURE(openPointer());
  }
};

// Catches a request answered from the kept consent, which leaves the user no
// way to share another monitor: the dialog comes, and its answer is what is
// kept (the second monitor is recorded without asking; declined, nothing).
TEST_P(Regrant, RequestAsksAgainDespiteAKeptConsent) {
  HostedProcess request({DOVRIN_REC_PATH, "request"}, {});
  ASSERT_EQ(clickUntilExit(request, GetParam().clicks), 0) << request.err();
  const Json answer{{"granted", GetParam().granted}};
  EXPECT_EQ(Json::parse(request.out(), nullptr, false), answer) << request.err();
  EXPECT_EQ(command("access"), answer);
  if (GetParam().granted) recordAndStop({"--out", (dir / "second.mp4").string(), "--display", displayId(1)}, 500ms);
}

INSTANTIATE_TEST_SUITE_P(Wayland, Regrant,
                         ::testing::Values(RegrantCase{"accepted", {kSecondMonitorRow, kShare}, true},
                                           RegrantCase{"declined", {kCancel}, false}),
                         [](const auto& c) { return std::string(c.param.name); });

// Catches a dialog that lets the user share one monitor only: both picked,
// each is then recorded without asking.
TEST_F(DesktopTest, RequestCoversEveryMonitorPicked) {
  ASSERT_NO_FATAL_FAILURE(startDesktop({"", kTwoMonitors}, std::nullopt));
  ASSERT_NO_FATAL_FAILURE(openPointer());
  HostedProcess request({DOVRIN_REC_PATH, "request"}, {});
  ASSERT_TRUE(dialogShownWhileRunning(request)) << request.out() << request.err();
  // Clicks are lost until the dialog is drawn, and Share with one row picked
  // would end it with that one: the rows, which a click only ever selects,
  // get rounds of their own first.
  for (int round = 0; round < 3; ++round)
    for (const auto& [x, y] : {kMonitorRow, kSecondMonitorRow}) pointer->click(x, y);
  ASSERT_EQ(clickUntilExit(request, {kMonitorRow, kSecondMonitorRow, kShare}), 0) << request.err();
  ASSERT_EQ(Json::parse(request.out(), nullptr, false), Json::parse(R"({"granted":true})"));
  for (const std::size_t index : {0u, 1u})
    recordAndStop({"--out", (dir / "monitor.mp4").string(), "--display", displayId(index)}, 500ms);
}

// Catches a monitor outside the kept consent failing instead of being asked
// for: the dialog comes, and the recording is of that monitor.
TEST_F(DesktopTest, MonitorOutsideTheConsentIsAskedFor) {
  ASSERT_NO_FATAL_FAILURE(startDesktop({"", kTwoMonitors}, kFirstMonitor));
  ASSERT_NO_FATAL_FAILURE(showPattern());
  ASSERT_NO_FATAL_FAILURE(openPointer());
  const auto out = dir / "second.mp4";
  Recording rec({"--out", out.string(), "--display", displayId(1)});
  std::optional<Json> first;
  clickUntil({kSecondMonitorRow, kShare}, [&] { return (first = rec.nextEvent(1000ms)).has_value(); });
  ASSERT_TRUE(first) << rec.process().out() << rec.process().err();
  ASSERT_EQ((*first)["ev"], "started") << *first;
  rec.recordFor(1000ms);
  rec.send("stop");
  ASSERT_EQ(rec.finish(), 0) << rec.process().err();
  const auto video = dovrin::test::probe(out);
  ASSERT_TRUE(video.readable);
  expectPattern(dovrin::test::frameRgb(out, static_cast<std::int64_t>(video.frameTimes.size()) - 1), false);
}

struct ColdCase {
  const char* name;
  int delaySeconds;
  std::optional<Consent> consent;
  const char* command;
  std::vector<std::pair<double, double>> clicks;
};
void PrintTo(const ColdCase& c, std::ostream* os) {
  *os << c.name;
}

// A new login: the portal is started by the bus for the recorder's first
// call, and the backend is chosen as a host leaves it (DOVRIN_CAPTURE unset).
class ColdPortal : public DesktopTest, public ::testing::WithParamInterface<ColdCase> {};

// Catches a portal that is still starting taken for none: a false answer,
// or X11 chosen, before the portal is up.
TEST_P(ColdPortal, IsWaitedFor) {
  ASSERT_NO_FATAL_FAILURE(startDesktop({"", {}, Portal::cold, GetParam().delaySeconds}, GetParam().consent));
  ASSERT_NO_FATAL_FAILURE(openPointer());
  ::unsetenv("DOVRIN_CAPTURE");
  HostedProcess process({DOVRIN_REC_PATH, GetParam().command}, {});
  ASSERT_EQ(clickUntilExit(process, GetParam().clicks), 0) << process.err();
  EXPECT_EQ(Json::parse(process.out(), nullptr, false), Json::parse(R"({"granted":true})")) << process.err();
}

INSTANTIATE_TEST_SUITE_P(Wayland, ColdPortal,
                         ::testing::Values(ColdCase{"slowAccess", 5, kFirstMonitor, "access", {}},
                                           ColdCase{
                                               "requestStartsIt", 0, std::nullopt, "request", {kMonitorRow, kShare}}),
                         [](const auto& c) { return std::string(c.param.name); });

struct NoPortalCase {
  const char* name;
  const char* command;
};
void PrintTo(const NoPortalCase& c, std::ostream* os) {
  *os << c.name;
}

// A bus that knows no portal, with a consent kept from before.
class NoPortal : public DesktopTest, public ::testing::WithParamInterface<NoPortalCase> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startDesktop({"", {}, Portal::none}, kFirstMonitor)); }
};

// Catches no portal waited for as one that is starting, or not told apart
// from a refusal: false at once, and standard error says why.
TEST_P(NoPortal, AnswersFalseAtOnce) {
  const auto began = std::chrono::steady_clock::now();
  const auto r = dovrin::test::runToEnd({DOVRIN_REC_PATH, GetParam().command}, {}, 60s);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out, nullptr, false), Json::parse(R"({"granted":false})"));
  EXPECT_NE(r.err.find("no desktop portal on the session bus"), std::string::npos) << r.err;
  EXPECT_LT(took, 20s) << "waited as for a portal that is starting";
}

INSTANTIATE_TEST_SUITE_P(Wayland, NoPortal,
                         ::testing::Values(NoPortalCase{"access", "access"}, NoPortalCase{"request", "request"}),
                         [](const auto& c) { return std::string(c.param.name); });

// What a kept consent file can turn into, made at `file`.
struct BadTokenCase {
  const char* name;
  std::function<void(const std::filesystem::path& file)> make;
};
void PrintTo(const BadTokenCase& c, std::ostream* os) {
  *os << c.name;
}

class BadToken : public FreshDesktop, public ::testing::WithParamInterface<BadTokenCase> {};

// Catches a consent file that is no token failing every recording for good
// (the portal refuses what is not a UUID string), access saying true for it,
// a link followed out of the folder, and a folder in the file's place that
// fails the recording after the user consented.
TEST_P(BadToken, DesktopAsksAndTheNewConsentIsKept) {
  std::filesystem::create_directories(tokenFile().parent_path());
  GetParam().make(tokenFile());
  EXPECT_EQ(command("access"), Json::parse(R"({"granted":false})"));

  const auto out = dir / "asked.mp4";
  Recording rec({"--out", out.string()});
  std::optional<Json> first;
  clickUntil({kMonitorRow, kShare}, [&] { return (first = rec.nextEvent(1000ms)).has_value(); });
  ASSERT_TRUE(first) << rec.process().out() << rec.process().err();
  ASSERT_EQ((*first)["ev"], "started") << *first;
  rec.recordFor(1000ms);
  rec.send("stop");
  expectFinishedFile(rec, out);

  struct stat st {};
  ASSERT_EQ(::lstat(tokenFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(command("access"), Json::parse(R"({"granted":true})")) << "the new consent is not kept";
  std::ifstream passwd("/etc/passwd");
  std::string line;
  EXPECT_TRUE(std::getline(passwd, line) && line.find(':') != std::string::npos) << "a followed link wrote over it";
}

INSTANTIATE_TEST_SUITE_P(
    Wayland, BadToken,
    ::testing::Values(BadTokenCase{"junk", [](const std::filesystem::path& f) { std::ofstream(f) << "not a token\n"; }},
                      BadTokenCase{"binary",
                                   [](const std::filesystem::path& f) {
                                     std::ofstream(f, std::ios::binary) << std::string("\x00\xff\x01\x80", 4);
                                   }},
                      BadTokenCase{
                          "symlinkToPasswd",
                          [](const std::filesystem::path& f) { std::filesystem::create_symlink("/etc/passwd", f); }},
                      BadTokenCase{"folder",
                                   [](const std::filesystem::path& f) {
                                     std::filesystem::create_directory(f);
                                     std::ofstream(f / "something") << "kept";
                                   }}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
