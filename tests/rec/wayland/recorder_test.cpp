// The built recorder on a headless Wayland desktop: mutter on a 1280 × 720
// virtual monitor, consent and frames through the ScreenCast portal and
// PipeWire, a client drawing a known picture (see pattern_client.cpp).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rec/e2e/recording.h"
#include "support/wayland/desktop.h"

namespace {

using namespace std::chrono_literals;
using dovrin::test::HostedProcess;
using dovrin::test::Json;
using dovrin::test::Recording;
using dovrin::test::ScratchDir;
using dovrin::test::WaylandDesktop;

constexpr int kWidth = 1280, kHeight = 720, kBandHeight = 80;
constexpr std::uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF, kMagenta = 0xFF00FF;
const std::string kData = WAYLAND_TEST_DATA;

void expectColour(const std::vector<std::uint8_t>& rgb, std::int64_t width, std::int64_t x, std::int64_t y,
                  std::uint32_t colour) {
  const auto p = dovrin::test::pixel(rgb, width, x, y);
  EXPECT_TRUE(dovrin::test::near(p, colour)) << "(" << x << "," << y << ") is " << p.r << "," << p.g << "," << p.b;
}

// The milliseconds the pattern client had shown when it drew this frame.
std::int64_t timeCode(const std::vector<std::uint8_t>& rgb) {
  constexpr int kBits = 20, kCell = kWidth / kBits;
  std::int64_t ms = 0;
  for (int i = 0; i < kBits; ++i) {
    const auto p = dovrin::test::pixel(rgb, kWidth, i * kCell + kCell / 2, 40);
    ms = (ms << 1) | (p.r + p.g + p.b > 3 * 128 ? 1 : 0);
  }
  return ms;
}

std::filesystem::path tokenFile() {
  return std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "dovrin" / "screencast-restore-token";
}

Json command(const std::string& name) {
  const auto r = dovrin::test::runToEnd({DOVRIN_REC_PATH, name}, {}, 60s);
  EXPECT_EQ(r.status, 0) << r.err;
  return Json::parse(r.out, nullptr, false);
}

// A desktop of its own for each test, with the consent of an earlier run
// kept (a permission store and its restore token), and the pattern client
// shown full screen.
class SeededDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    desktop = WaylandDesktop::start({kData + "/screencast.gvdb", {}}, &why);
    ASSERT_TRUE(desktop) << why;
    std::cout << "test desktop up in " << desktop->startupMilliseconds() << " ms\n";
    desktop->exportEnvironment();
    ::setenv("DOVRIN_CAPTURE", "wayland", 1);
    std::filesystem::create_directories(tokenFile().parent_path());
    std::filesystem::copy_file(kData + "/token.txt", tokenFile());
    std::filesystem::permissions(tokenFile(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    client = std::make_unique<HostedProcess>(clientCommand(), HostedProcess::Options{});
    const auto ready = client->readLine(30s);
    ASSERT_TRUE(ready && ready->rfind("READY", 0) == 0) << client->err();
  }

  virtual std::vector<std::string> clientCommand() const { return {WAYLAND_PATTERN_PATH}; }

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
  ScratchDir dir;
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
  ASSERT_TRUE(listing.is_object());
  EXPECT_EQ(listing["granted"], true);
  ASSERT_EQ(listing["displays"].size(), 1u) << listing;
  const Json& d = listing["displays"][0];
  EXPECT_NE(d["id"], 0);
  EXPECT_EQ(d["x"], 0.0);
  EXPECT_EQ(d["y"], 0.0);
  EXPECT_EQ(d["w"], kWidth);
  EXPECT_EQ(d["h"], kHeight);
  EXPECT_EQ(d["scale"], 1.0);
  EXPECT_EQ(listing["windows"], Json::array());
  EXPECT_EQ(command("list")["displays"][0]["id"], d["id"]) << "display ids are stable";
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

// Catches pictures the compositor sent that never reach the file: two that
// come within one frame interval must not meet in the recorder's one-picture
// slot, nor a new one after a repeat be taken for an encoder running behind.
// Every number shown between the file's first and last is in the file, in
// order. The compositor itself sends no picture sooner after the one before
// than the recorder's rate limit (a quarter above its frame rate) allows; a
// starved one shows some that soon, and those may be missing.
TEST_F(NumberedClient, EveryShownPictureReachesTheFile) {
  const auto out = dir / "numbered.mp4";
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
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << "pictures out of order";
  const std::set<std::int64_t> inFile(numbers.begin(), numbers.end());
  constexpr double kSoonest = 1.0 / 18.75 + 0.002;  // the limit, and the compositor's clock rounding
  std::vector<std::int64_t> missing;
  std::size_t expected = 0, tooSoon = 0;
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
    else
      missing.push_back(n);
  }
  std::cout << expected << " pictures shown within the recording, " << tooSoon
            << " of them missing that came too soon after the one before\n";
  EXPECT_GT(expected, 30u) << "the compositor showed too few of the client's pictures to tell";
  std::ostringstream list;
  for (const auto n : missing) list << " " << n;
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << expected << " pictures shown from " << numbers.front()
                               << " to " << numbers.back() << " are not in the file:" << list.str();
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
  std::string why;
  auto pointer = dovrin::test::RemotePointer::open(&why);
  ASSERT_TRUE(pointer) << why;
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

// A desktop of its own for each test with no consent kept: the portal shows
// its dialog (at the middle of the monitor), which the tests click through
// mutter's remote-desktop input.
class FreshDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    desktop = WaylandDesktop::start({}, &why);
    ASSERT_TRUE(desktop) << why;
    std::cout << "test desktop up in " << desktop->startupMilliseconds() << " ms\n";
    desktop->exportEnvironment();
    ::setenv("DOVRIN_CAPTURE", "wayland", 1);
    pointer = dovrin::test::RemotePointer::open(&why);
    ASSERT_TRUE(pointer) << why;
  }

  // Clicks `points` over and over until `process` ends: the dialog appears
  // when the portal is ready, and a click before it lands on the empty desktop.
  std::optional<int> clickUntilExit(HostedProcess& process, const std::vector<std::pair<double, double>>& points) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& [x, y] : points) pointer->click(x, y);
      if (auto status = process.wait(1000ms)) return status;
    }
    return std::nullopt;
  }

  std::unique_ptr<WaylandDesktop> desktop;
  std::unique_ptr<dovrin::test::RemotePointer> pointer;
  ScratchDir dir;
};

// Where the GNOME dialog puts its controls on a 1280 × 720 monitor.
const std::pair<double, double> kMonitorRow{640, 386}, kShare{852, 233}, kCancel{430, 233};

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

}  // namespace
