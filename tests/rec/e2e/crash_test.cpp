// SPDX-License-Identifier: GPL-2.0-or-later
// The built recorder ended in every way a recording can end (killed, a second
// signal, a full disk, an orderly stop) on a real X server; what it leaves is
// read back with ffprobe and ffmpeg and played in Chromium.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rec/e2e/recording.h"
#include "support/process.h"
#include "support/scheduling_probe.h"
#include "support/skip.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using dovrin::test::Json;
using dovrin::test::Recording;
using dovrin::test::ScratchDir;

constexpr int kFps = 30;
// Pictures that may be between the recorder's count and the file at any
// moment: the writer's queue (8) and the encoder's threads.
constexpr std::int64_t kInFlight = 12;

// Each top-level box of an MP4 file: offset → (type, size).
std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> topLevelBoxes(const std::filesystem::path& file) {
  std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> boxes;
  std::ifstream in(file, std::ios::binary);
  const std::uint64_t end = std::filesystem::file_size(file);
  for (std::uint64_t at = 0; at + 8 <= end;) {
    unsigned char h[16] = {};
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(h), 8);
    std::uint64_t size = std::uint64_t{h[0]} << 24 | std::uint64_t{h[1]} << 16 | std::uint64_t{h[2]} << 8 | h[3];
    if (size == 1) {
      in.read(reinterpret_cast<char*>(h + 8), 8);
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | h[i];
    }
    boxes[at] = {std::string(reinterpret_cast<char*>(h + 4), 4), size};
    if (size < 8) break;
    at += size;
  }
  return boxes;
}

int countBoxes(const std::filesystem::path& file, const std::string& type) {
  int n = 0;
  for (const auto& [at, box] : topLevelBoxes(file)) n += box.first == type;
  return n;
}

struct Packet {
  std::int64_t pts = 0;  // in the track's time base
  std::int64_t pos = 0;
  bool key = false;
};

struct Probed {
  bool opened = false;
  std::string timeBase;
  double duration = 0;
  std::int64_t framesDeclared = 0;
  std::vector<Packet> packets;
  bool decodesCleanly = false;
  std::string decodeOutput;
};

Probed probeFile(const std::filesystem::path& file) {
  Probed p;
  const auto r = dovrin::test::runToEnd(
      {"ffprobe", "-v", "error", "-of", "json", "-show_entries",
       "stream=time_base,nb_frames,duration:packet=pts,pos,flags", "-show_packets", file.string()},
      {}, 120s);
  const Json j = Json::parse(r.out, nullptr, false);
  if (r.status != 0 || !j.is_object() || !j.contains("streams") || j["streams"].size() != 1) return p;
  p.opened = true;
  p.timeBase = j["streams"][0].value("time_base", "");
  p.duration = std::atof(j["streams"][0].value("duration", "0").c_str());
  p.framesDeclared = std::atoll(j["streams"][0].value("nb_frames", "0").c_str());
  for (const auto& k : j.value("packets", Json::array()))
    p.packets.push_back({k.value("pts", std::int64_t{-1}), std::atoll(k.value("pos", "-1").c_str()),
                         k.value("flags", "").starts_with("K")});
  const auto d = dovrin::test::runToEnd({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}, {}, 120s);
  p.decodesCleanly = d.status == 0 && d.err.empty() && d.out.empty();
  p.decodeOutput = d.err;
  return p;
}

// A file that opens and decodes without a complaint, whose pictures follow
// each other at 1 / fps from time zero with a key picture first.
void expectPlayable(const Probed& p) {
  ASSERT_TRUE(p.opened) << "ffprobe cannot open the file";
  // ffmpeg refuses a stream without a single picture to decode, whatever the container.
  if (!p.packets.empty()) {
    EXPECT_TRUE(p.decodesCleanly) << p.decodeOutput;
  }
  EXPECT_EQ(p.timeBase, "1/15360");
  for (std::size_t k = 0; k < p.packets.size(); ++k)
    ASSERT_EQ(p.packets[k].pts, static_cast<std::int64_t>(k) * 15360 / kFps) << "picture " << k;
  if (!p.packets.empty()) {
    EXPECT_TRUE(p.packets[0].key);
  }
}

// What stops Chromium from playing files here; empty when nothing does.
std::string chromiumMissing() {
  if (!dovrin::test::onPath("node")) return "node is not installed";
  if (!std::filesystem::exists("/usr/bin/chromium")) return "chromium is not installed";
  if (!std::filesystem::exists(std::filesystem::path(BROWSER_CHECK_DIR) / "node_modules" / "playwright-core"))
    return "playwright-core is not installed in tests/browser";
  return "";
}

// Chromium loads the metadata, plays to the end without an error and decodes
// every picture (tests/browser/play.mjs answers one JSON line). A machine
// without Chromium skips the test, so that the run shows the check is missing.
void expectPlaysInChromium(const std::filesystem::path& file, std::int64_t frames) {
  if (const std::string missing = chromiumMissing(); !missing.empty())
    GTEST_SKIP() << "the Chromium check cannot run: " << missing << " (scripts/test installs it)";
  const std::filesystem::path script = std::filesystem::path(BROWSER_CHECK_DIR) / "play.mjs";
  const auto r = dovrin::test::runToEnd({"node", script.string(), file.string()}, {}, 120s);
  const Json seen = Json::parse(r.out, nullptr, false);
  ASSERT_TRUE(r.status == 0 && seen.is_object()) << "the browser check did not run: " << r.out << r.err;
  SCOPED_TRACE(seen.dump());
  EXPECT_FALSE(seen.contains("error"));
  EXPECT_EQ(seen.value("metadata", false), true);
  EXPECT_EQ(seen.value("ended", false), true);
  EXPECT_EQ(seen.value("width", 0), 640);
  EXPECT_EQ(seen.value("height", 0), 360);
  EXPECT_NEAR(seen.value("duration", 0.0), static_cast<double>(frames) / kFps, 0.5 / kFps);
  EXPECT_EQ(seen.value("totalVideoFrames", 0), frames);
  EXPECT_NEAR(seen.value("lastMediaTime", 0.0), static_cast<double>(frames - 1) / kFps, 0.5 / kFps);
}

// Sleeps until the machine has let its threads run for `span` (at most 10 s
// in all): a loaded machine that kept them waiting gave the recorder less.
void sleepRunning(std::chrono::milliseconds span) {
  const dovrin::test::SchedulingProbe machine;
  const auto start = std::chrono::steady_clock::now();
  for (auto now = start; now - start < 10s; now = std::chrono::steady_clock::now()) {
    if (now - start - machine.heldBack(start, now) >= span) return;
    std::this_thread::sleep_for(5ms);
  }
}

// The appended-frame count of the next "stats" line.
std::int64_t nextStats(Recording& rec) {
  while (auto e = rec.nextEvent(30s))
    if (e->value("ev", "") == "stats") return e->value("frames", std::int64_t{0});
  ADD_FAILURE() << "no stats line: " << rec.process().err();
  return 0;
}

// Waits until the process has taken `signal` (it is no longer pending), so
// that a second one is not merged into the first.
void waitUntilTaken(pid_t pid, int signal) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const unsigned long long bit = 1ull << (signal - 1);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool pending = false;
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:"))
        pending = pending || (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
    if (!pending) return;
    std::this_thread::yield();
  }
}

class CrashedRecording : public dovrin::test::XvfbSuite {
 public:
  static void SetUpTestSuite() { startServer({640, 360}); }

 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    if (IsSkipped()) return;
    if (!dovrin::test::onPath("ffprobe") || !dovrin::test::onPath("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    pattern = dovrin::test::ChildProcess::spawn({MOVING_PATTERN_PATH, "30", "40"});
    ASSERT_TRUE(pattern);
  }

  dovrin::test::ChildProcess pattern;
  ScratchDir dir;
};

struct EndCase {
  const char* name;
  // Ends the recording; returns how many pictures the file must hold at least.
  std::function<std::int64_t(Recording&)> end;
};

class RecorderEndedAbruptly : public CrashedRecording, public ::testing::WithParamInterface<EndCase> {};

// Catches a file left unplayable, holding less than all but its last
// fragment, or with wrong times, whenever and however the recorder dies.
TEST_P(RecorderEndedAbruptly, LeavesAPlayableFileUpToItsLastFragment) {
  const auto out = dir / "left.mp4";
  Recording rec({"--out", out.string()});
  ASSERT_TRUE(rec.started()) << rec.process().err();
  const std::int64_t atLeast = GetParam().end(rec);
  ASSERT_TRUE(rec.finish(30s)) << "the recorder did not end";

  const Probed p = probeFile(out);
  expectPlayable(p);
  const auto held = static_cast<std::int64_t>(p.packets.size());
  EXPECT_GE(held, atLeast);
  EXPECT_NEAR(p.duration, static_cast<double>(held) / kFps, 0.5 / kFps);
  if (held > 0) expectPlaysInChromium(out, held);
}

INSTANTIATE_TEST_SUITE_P(Ends, RecorderEndedAbruptly,
                         ::testing::Values(EndCase{"KilledInTheFirstSecond",
                                                   [](Recording& rec) -> std::int64_t {
                                                     rec.process().kill(SIGKILL);
                                                     return 0;
                                                   }},
                                           // The first picture is in the file once the second is coded.
                                           EndCase{"KilledAFifthOfASecondIn",
                                                   [](Recording& rec) -> std::int64_t {
                                                     sleepRunning(200ms);
                                                     rec.process().kill(SIGKILL);
                                                     return 1;
                                                   }},
                                           EndCase{"KilledHalfASecondIn",
                                                   [](Recording& rec) -> std::int64_t {
                                                     sleepRunning(500ms);
                                                     rec.process().kill(SIGKILL);
                                                     return 1;
                                                   }},
                                           EndCase{"KilledMidRecording",
                                                   [](Recording& rec) {
                                                     nextStats(rec);
                                                     const std::int64_t frames = nextStats(rec);
                                                     rec.process().kill(SIGKILL);
                                                     return frames - kFps - kInFlight;
                                                   }},
                                           EndCase{"KilledWhileFinishing",
                                                   [](Recording& rec) {
                                                     const std::int64_t frames = nextStats(rec);
                                                     rec.send("stop");
                                                     rec.process().kill(SIGKILL);
                                                     return frames - kFps - kInFlight;
                                                   }},
                                           EndCase{"SecondInterrupt",
                                                   [](Recording& rec) {
                                                     const std::int64_t frames = nextStats(rec);
                                                     rec.process().kill(SIGINT);
                                                     waitUntilTaken(rec.process().pid(), SIGINT);
                                                     rec.process().kill(SIGINT);
                                                     return frames - kFps - kInFlight;
                                                   }},
                                           EndCase{"SecondTermination",
                                                   [](Recording& rec) {
                                                     const std::int64_t frames = nextStats(rec);
                                                     rec.process().kill(SIGTERM);
                                                     waitUntilTaken(rec.process().pid(), SIGTERM);
                                                     rec.process().kill(SIGTERM);
                                                     return frames - kFps - kInFlight;
                                                   }}),
                         [](const ::testing::TestParamInfo<EndCase>& c) { return std::string(c.param.name); });

// Catches a stop that copies the media to finish the file, leaves the
// fragments' boxes in it, or indexes fewer pictures, wrong durations or no key pictures.
TEST_F(CrashedRecording, OrderlyStopFinishesInPlaceIntoOneIndex) {
  const auto out = dir / "stopped.mp4";
  Recording rec({"--out", out.string()});
  ASSERT_TRUE(rec.started()) << rec.process().err();
  nextStats(rec);
  struct stat during {};
  ASSERT_EQ(::stat(out.c_str(), &during), 0);
  std::map<std::uint64_t, std::uint64_t> mediaDuring;  // offset → size of each mdat seen while recording
  for (const auto& [at, box] : topLevelBoxes(out))
    if (box.first == "mdat") mediaDuring[at] = box.second;
  ASSERT_FALSE(mediaDuring.empty()) << "no fragment written after two seconds";
  rec.send("stop");
  ASSERT_EQ(rec.finish(), 0) << rec.process().err();
  const auto done = rec.eventsNamed("done");
  ASSERT_EQ(done.size(), 1u);
  const std::int64_t frames = done[0]["frames"];

  struct stat after {};
  ASSERT_EQ(::stat(out.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, during.st_ino) << "the file was replaced";
  const auto boxes = topLevelBoxes(out);
  std::map<std::uint64_t, std::uint64_t> media;
  for (const auto& [at, box] : boxes)
    if (box.first == "mdat") media[at] = box.second;
  for (const auto& [at, size] : mediaDuring) {
    ASSERT_TRUE(media.contains(at)) << "the media written at " << at << " moved";
    EXPECT_EQ(media[at], size);
  }
  EXPECT_EQ(countBoxes(out, "moov"), 1);
  EXPECT_EQ(countBoxes(out, "moof"), 0);
  EXPECT_EQ(boxes.rbegin()->second.first, "moov") << "the index goes at the end";

  const Probed p = probeFile(out);
  expectPlayable(p);
  EXPECT_EQ(static_cast<std::int64_t>(p.packets.size()), frames);
  EXPECT_EQ(p.framesDeclared, frames);
  EXPECT_NEAR(p.duration, static_cast<double>(frames) / kFps, 1e-6);  // ffprobe prints six decimals
  std::int64_t lastKey = 0;
  for (std::size_t k = 0; k < p.packets.size(); ++k) {
    const Packet& packet = p.packets[k];
    if (packet.key) lastKey = static_cast<std::int64_t>(k);
    EXPECT_LE(static_cast<std::int64_t>(k) - lastKey, 2 * kFps) << "no key picture flagged within two seconds";
    // Every picture is read from where it was written while recording, or after.
    const auto in = media.upper_bound(static_cast<std::uint64_t>(packet.pos));
    ASSERT_NE(in, media.begin()) << "picture " << k << " outside every mdat";
    const auto& [at, size] = *std::prev(in);
    EXPECT_LT(static_cast<std::uint64_t>(packet.pos), at + size) << "picture " << k << " outside every mdat";
  }
  expectPlaysInChromium(out, frames);
}

// Catches a full disk reported as success, or that takes the recording
// written before it down with it.
TEST_F(CrashedRecording, FullDiskFailsAndKeepsWhatWasWritten) {
  if (geteuid() != 0) GTEST_SKIP() << dovrin::test::kNotForThisMachine << "mounting a small tmpfs needs root";
  const auto mountPoint = dir / "small";
  std::filesystem::create_directory(mountPoint);
  // About three seconds of the moving pattern at 1.5 Mbit/s.
  if (mount("dovrin-test", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=600k") != 0)
    GTEST_SKIP() << dovrin::test::kNotForThisMachine << "it cannot mount a tmpfs: " << std::strerror(errno);
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mountPoint};
  const auto out = mountPoint / "full.mp4";
  Recording rec({"--out", out.string()});
  ASSERT_TRUE(rec.started()) << rec.process().err();
  // Once the disk is full the writer has failed; the host then stops, if the recorder has not ended by itself.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  struct statvfs fs {};
  while (std::chrono::steady_clock::now() < deadline && ::statvfs(mountPoint.c_str(), &fs) == 0 && fs.f_bavail > 0)
    rec.nextEvent(100ms);
  ASSERT_EQ(fs.f_bavail, 0u) << "the disk never filled";
  rec.send("stop");
  EXPECT_EQ(rec.finish(60s), 2);
  const auto errors = rec.eventsNamed("error");
  ASSERT_EQ(errors.size(), 1u) << rec.process().out();
  EXPECT_EQ(errors[0]["code"], "failed");
  const std::string msg = errors[0]["msg"];
  EXPECT_NE(msg.find(out.string()), std::string::npos) << msg;
  EXPECT_NE(msg.find("No space left on device"), std::string::npos) << msg;
  EXPECT_TRUE(rec.eventsNamed("done").empty());

  const Probed p = probeFile(out);
  expectPlayable(p);
  EXPECT_GE(static_cast<std::int64_t>(p.packets.size()), kFps) << "the seconds before the disk filled are gone";
  expectPlaysInChromium(out, static_cast<std::int64_t>(p.packets.size()));
}

}  // namespace
