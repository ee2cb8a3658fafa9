// SPDX-License-Identifier: GPL-2.0-or-later
// The built recorder on a headless KDE Plasma desktop: KWin on its virtual
// backend (one 1280 × 720 output), consent and frames through
// xdg-desktop-portal-kde and PipeWire. One desktop serves every test here
// (see CMakeLists.txt); each test starts with no consent kept.
//
// What KWin's virtual backend allows: a monitor stream starts but carries no
// frame, so pixels are checked on a window stream, which KDE restores from a
// kept window consent even though the recorder asks for a monitor.
#include "support/wayland/kde.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "rec/e2e/recording.h"
#include "rec/wayland/pattern_checks.h"
#include "support/wayland/desktop.h"

namespace {

using namespace std::chrono_literals;
using dovrin::test::HostedProcess;
using dovrin::test::Json;
using dovrin::test::Recording;
using dovrin::test::ScratchDir;
using dovrin::test::WaylandDesktop;
namespace kde = dovrin::test::kde;
using namespace dovrin::test::wayland;

constexpr const char* kPatternCaption = "dovrin pattern";  // pattern_client.cpp's title

void keepToken(const std::string& token) {
  std::filesystem::create_directories(tokenFile().parent_path());
  std::ofstream(tokenFile()) << token;
  std::filesystem::permissions(tokenFile(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The desktop and the pattern client, full screen, for the whole program.
class KdeSession : public ::testing::Environment {
 public:
  void SetUp() override {
    desktop = WaylandDesktop::startKde(&why);
    if (!desktop) return;
    std::cout << "KDE test desktop up in " << desktop->startupMilliseconds() << " ms\n";
    desktop->exportEnvironment();
    ::setenv("DOVRIN_CAPTURE", "wayland", 1);
    client = std::make_unique<HostedProcess>(std::vector<std::string>{WAYLAND_PATTERN_PATH}, HostedProcess::Options{});
    const auto ready = client->readLine(30s);
    if (!ready || ready->rfind("READY", 0) != 0) {
      why = "the pattern client did not come up: " + client->err();
      client.reset();
    }
  }
  void TearDown() override {
    client.reset();
    desktop.reset();
  }

  static inline std::unique_ptr<WaylandDesktop> desktop;
  static inline std::unique_ptr<HostedProcess> client;  // goes before the desktop
  static inline std::string why;
};
// gtest owns the environments it is given.
[[maybe_unused]] const auto* const kSession =
    ::testing::AddGlobalTestEnvironment(std::make_unique<KdeSession>().release());

class OnKde : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(KdeSession::desktop && KdeSession::client) << KdeSession::why;
    std::filesystem::remove(tokenFile());
  }

  // A kept consent to share the output at the desktop's origin, which
  // xdg-desktop-portal-kde 5.27 names by its position.
  static void keepMonitorConsent() {
    std::string why;
    const auto token = kde::keepConsent(kde::restorePayload({"0x0"}, {}), &why);
    ASSERT_FALSE(token.empty()) << why;
    keepToken(token);
  }

  // A kept consent to share the pattern client's window.
  static void keepWindowConsent() {
    std::string why;
    const auto window = kde::windowId(kPatternCaption, KdeSession::desktop->kwinLog(), 30s, &why);
    ASSERT_FALSE(window.empty()) << why;
    const auto token = kde::keepConsent(kde::restorePayload({}, {window}), &why);
    ASSERT_FALSE(token.empty()) << why;
    keepToken(token);
  }

  ScratchDir dir;
};

// Catches outputs missing from KWin's listing, wrong geometry, unstable ids,
// and windows made up where Wayland shows none.
TEST_F(OnKde, ListShowsTheOutput) {
  expectOneMonitorListed(command("list"));
}

// Catches access answered from the portal alone, or a consent KDE keeps not seen.
TEST_F(OnKde, AccessFollowsTheKeptConsent) {
  EXPECT_EQ(command("access"), Json::parse(R"({"granted":false})"));
  keepMonitorConsent();
  EXPECT_EQ(command("access"), Json::parse(R"({"granted":true})"));
}

// Where KDE's dialog puts its controls on a 1280 × 720 output: the card of
// the real output (right of the "New Virtual Output" card), Share and Cancel.
const std::pair<double, double> kOutputCard{768, 330}, kShare{780, 603}, kCancel{867, 603};
constexpr const char* kDialogCaption = "Screen Sharing — Portal";

struct DialogCase {
  const char* name;
  std::vector<std::pair<double, double>> clicks;
  bool granted;
};
void PrintTo(const DialogCase& c, std::ostream* os) {
  *os << c.name;
}

class Dialog : public OnKde, public ::testing::WithParamInterface<DialogCase> {
 protected:
  // Waits for the portal's dialog, then clicks until `process` ends (a click
  // while the dialog is still loading is lost). After the last click the
  // stream may be starting: the pointer then rests, as KWin has crashed when
  // it moved under a fresh output stream.
  static std::optional<int> answerDialog(HostedProcess& process, const std::vector<std::pair<double, double>>& points) {
    std::string why;
    const auto dialog = kde::windowId(kDialogCaption, KdeSession::desktop->kwinLog(), 60s, &why);
    EXPECT_FALSE(dialog.empty()) << "the portal showed no dialog: " << why << process.err();
    if (dialog.empty()) return std::nullopt;
    auto pointer = kde::FakePointer::open(&why);
    EXPECT_TRUE(pointer) << why;
    if (!pointer) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& [x, y] : points) pointer->click(x, y);
      if (auto status = process.wait(5000ms)) return status;
    }
    return std::nullopt;
  }
};

// Catches a dialog answer misread (declined taken as granted or the reverse),
// and an accepted consent not kept, kept readable by others, or not seen by access.
TEST_P(Dialog, RequestKeepsWhatTheUserChose) {
  HostedProcess request({DOVRIN_REC_PATH, "request"}, {});
  const auto status = answerDialog(request, GetParam().clicks);
  ASSERT_EQ(status, 0) << request.err();
  const bool granted = GetParam().granted;
  EXPECT_EQ(Json::parse(request.out(), nullptr, false), Json({{"granted", granted}}));
  EXPECT_EQ(command("access"), Json({{"granted", granted}}));
  struct stat st {};
  ASSERT_EQ(::stat(tokenFile().c_str(), &st) == 0, granted);
  if (granted) {
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

INSTANTIATE_TEST_SUITE_P(Kde, Dialog,
                         ::testing::Values(DialogCase{"accepted", {kOutputCard, kShare}, true},
                                           DialogCase{"declined", {kCancel}, false}),
                         [](const auto& c) { return std::string(c.param.name); });

// Catches KDE's monitor stream refused for giving its size and no position:
// the recorder must take it and start. KWin's virtual backend then sends no
// frame, so the recording ends as one with no picture does: an error line
// after the stop, status 2, no file.
TEST_F(OnKde, MonitorStreamIsTakenWithoutAPosition) {
  keepMonitorConsent();
  const auto out = dir / "monitor.mp4";
  // No pointer: KWin has crashed drawing one into an output stream.
  Recording rec({"--out", out.string(), "--cursor", "0"});
  const auto started = rec.started();
  ASSERT_TRUE(started) << rec.process().out() << rec.process().err();
  EXPECT_EQ(*started, Json::parse(R"({"ev":"started","w":1280,"h":720,"fps":30})"));
  rec.recordFor(1000ms);
  rec.send("stop");
  EXPECT_EQ(rec.finish(), 2) << rec.process().err();
  ASSERT_EQ(rec.events().size(), 2u) << rec.process().out();
  const Json& error = rec.events()[1];
  EXPECT_EQ(error["ev"], "error");
  EXPECT_EQ(error["code"], "failed");
  EXPECT_NE(error["msg"].get<std::string>().find("nothing was captured"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(out));
}

// Catches frames lost or doubled by the pacing on KWin's shared-memory
// buffers, the client's picture out of place or stale, and a file that does
// not play.
TEST_F(OnKde, RecordsAWindowStream) {
  keepWindowConsent();
  const auto out = dir / "window.mp4";
  Recording rec({"--out", out.string(), "--fps", "30", "--cursor", "0"});
  const auto started = rec.started();
  ASSERT_TRUE(started) << rec.process().out() << rec.process().err();
  rec.recordFor(4000ms);
  rec.send("stop");
  ASSERT_EQ(rec.finish(), 0) << rec.process().err();
  const auto done = rec.eventsNamed("done");
  ASSERT_EQ(done.size(), 1u) << rec.process().out();
  const auto frames = done[0]["frames"].get<std::int64_t>();
  EXPECT_NEAR(static_cast<double>(frames), done[0]["seconds"].get<double>() * 30, 1.0);
  const auto video = dovrin::test::probe(out);
  ASSERT_TRUE(video.readable);
  EXPECT_EQ(video.codec, "h264");
  ASSERT_EQ(video.width, kWidth);
  ASSERT_EQ(video.height, kHeight);
  EXPECT_EQ(static_cast<std::int64_t>(video.frameTimes.size()), frames);

  const auto first = dovrin::test::frameRgb(out, 0);
  const auto last = dovrin::test::frameRgb(out, frames - 1);
  expectColour(last, kWidth, 320, 220, kRed);
  expectColour(last, kWidth, 960, 220, kGreen);
  expectColour(last, kWidth, 320, 500, kBlue);
  expectColour(last, kWidth, 960, 500, kWhite);
  EXPECT_GT(timeCode(last), timeCode(first)) << "the client's clock did not advance in the file";
  const auto digests = dovrin::test::frameDigests(out);
  EXPECT_GT(std::set<std::string>(digests.begin(), digests.end()).size(), 10u) << "the client's motion is missing";
}

}  // namespace
