// SPDX-License-Identifier: GPL-2.0-or-later
// The screen's PipeWire stream on a real daemon, fed by a video source node
// (the virtual camera offering BGRx, as a compositor's screen cast does) and
// reached through a descriptor of its own, as the portal hands one over.

#include "platform/linux/pipewire/screen_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/pipewire/connection.h"
#include "support/camera_pattern.h"
#include "support/pipewire_daemon.h"

namespace dovrin::test {
namespace {

using platform::UniqueFd;
using platform::pipewire::Connection;
using platform::pipewire::ScreenStream;
using platform::pipewire::SourceImage;

constexpr int kWidth = 320, kHeight = 240;
// Generous: the daemon, its session manager and the source share a loaded machine.
constexpr std::chrono::seconds kDeadline{30};

// What one picture showed, read while its buffer was still the stream's.
struct Picture {
  std::int64_t width = 0, height = 0, stride = 0;
  bool alphaUndefined = false;
  bool barsRight = false;
  long counter = -1;
};

Picture readPicture(const SourceImage& image) {
  Picture p{image.width, image.height, image.stride, image.alphaUndefined};
  const auto pixel = [&image](int x, int y) {
    const std::uint8_t* at = image.data + y * image.stride + x * 4;
    return pattern::Rgb{at[2], at[1], at[0]};
  };
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  p.barsRight = true;
  for (int bar = 0; bar < pattern::kBars; ++bar) {
    const auto got = pixel(pattern::barX(bar, w), pattern::barY(h));
    const auto want = pattern::barColour(bar);
    p.barsRight = p.barsRight && got.r == want.r && got.g == want.g && got.b == want.b;
  }
  p.counter = 0;
  for (int bit = 0; bit < pattern::kCounterBits; ++bit)
    p.counter = p.counter << 1 | (pixel(pattern::bitX(bit, w), pattern::bitY(h)).g > 128 ? 1 : 0);
  return p;
}

// What the stream's callbacks delivered, waited for on the test's thread.
class Delivered {
 public:
  ScreenStream::Callbacks callbacks() {
    ScreenStream::Callbacks c;
    c.frame = [this](const SourceImage& image) {
      const Picture p = readPicture(image);
      const std::lock_guard<std::mutex> hold(mutex_);
      pictures_.push_back(p);
      changed_.notify_all();
    };
    c.ended = [this](const std::string& reason) {
      const std::lock_guard<std::mutex> hold(mutex_);
      if (!ended_) ended_ = reason;
      changed_.notify_all();
    };
    return c;
  }

  // The first `count` pictures, or fewer when they did not come in time.
  std::vector<Picture> pictures(std::size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, kDeadline, [&] { return pictures_.size() >= count; });
    return {pictures_.begin(), pictures_.begin() + static_cast<std::ptrdiff_t>(std::min(count, pictures_.size()))};
  }

  std::optional<std::string> ending() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, kDeadline, [&] { return ended_.has_value(); });
    return ended_;
  }

  std::optional<std::string> endedSoFar() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return ended_;
  }

 private:
  std::mutex mutex_;  // guards pictures_ and ended_
  std::condition_variable changed_;
  std::vector<Picture> pictures_;
  std::optional<std::string> ended_;
};

class ScreenStreamTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    daemon_ = PipeWireDaemon::start(&why_);
    // The registry lookup below reaches the daemon the way dovrin-cam does.
    if (daemon_)
      for (const auto& entry : daemon_->clientEnv()) {
        const auto eq = entry.find('=');
        ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
      }
  }
  static void TearDownTestSuite() { daemon_.reset(); }

 protected:
  void SetUp() override {
    // The daemon runs on every machine set up by scripts/test: its absence is a fault.
    ASSERT_TRUE(daemon_) << "no PipeWire daemon for this test: " << why_;
    std::string why;
    source_ = startVirtualCamera(*daemon_, {"--name", "screen-source", "--fps", "30", "--offer", "BGRx:320x240"}, &why);
    ASSERT_TRUE(source_) << why;
    auto connection = Connection::open();
    ASSERT_TRUE(connection) << "cannot reach the daemon";
    for (const auto& node : connection->cameras())
      if (node.name == "screen-source") node_ = node.id;
    ASSERT_NE(node_, 0u) << "the source's node is not in the registry";
  }

  // A connection of its own to the daemon, as the portal's OpenPipeWireRemote gives one.
  static UniqueFd remote() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = daemon_->runtimeDir() + "/pipewire-0";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
  }

  std::unique_ptr<ScreenStream> open(Delivered& delivered) {
    auto fd = remote();
    EXPECT_TRUE(fd.valid()) << "cannot connect to the daemon's socket";
    auto stream = ScreenStream::open(std::move(fd), node_, delivered.callbacks(), -1, spa_fraction{30, 1});
    EXPECT_TRUE(stream.ok()) << (stream.ok() ? "" : stream.error().description);
    return stream.ok() ? std::move(stream.value()) : nullptr;
  }

  static std::unique_ptr<PipeWireDaemon> daemon_;
  static std::string why_;
  ChildProcess source_;
  std::uint32_t node_ = 0;
};

std::unique_ptr<PipeWireDaemon> ScreenStreamTest::daemon_;
std::string ScreenStreamTest::why_;

// Catches a stream that negotiates no format, reads the picture at the wrong
// place or stride, takes BGRx's fourth byte for alpha, or drops or reorders pictures.
TEST_F(ScreenStreamTest, HandsOnEveryPictureWholeAndInOrder) {
  Delivered delivered;
  auto stream = open(delivered);
  ASSERT_TRUE(stream);
  const auto pictures = delivered.pictures(5);
  ASSERT_EQ(pictures.size(), 5u) << "the stream delivered too few pictures";
  long last = -1;
  for (const auto& p : pictures) {
    EXPECT_EQ(p.width, kWidth);
    EXPECT_EQ(p.height, kHeight);
    EXPECT_GE(p.stride, kWidth * 4);
    EXPECT_TRUE(p.alphaUndefined) << "BGRx has no alpha";
    EXPECT_TRUE(p.barsRight) << "picture " << p.counter << " is not the source's";
    EXPECT_GT(p.counter, last) << "a picture came again or out of order";
    last = p.counter;
  }
}

// Catches a stream that waits forever for a node that has gone (the desktop
// stopped sharing): the recording must hear of it and finish.
TEST_F(ScreenStreamTest, SaysSoWhenTheNodeGoes) {
  Delivered delivered;
  auto stream = open(delivered);
  ASSERT_TRUE(stream);
  ASSERT_FALSE(delivered.pictures(1).empty());
  source_.stop();
  const auto reason = delivered.ending();
  ASSERT_TRUE(reason) << "no end was reported";
  EXPECT_NE(reason->find("screen stream"), std::string::npos) << *reason;
}

// Catches a teardown that frees the stream or its core before their
// listeners are removed, or stops the loop under a callback: dropped again
// and again while pictures flow (the sanitizer builds see what a plain one misses).
TEST_F(ScreenStreamTest, DropsCleanlyWhilePicturesFlow) {
  for (int round = 0; round < 3; ++round) {
    Delivered delivered;
    auto stream = open(delivered);
    ASSERT_TRUE(stream);
    ASSERT_EQ(delivered.pictures(2).size(), 2u) << "round " << round;
    stream.reset();
    EXPECT_FALSE(delivered.endedSoFar()) << "round " << round << ": a dropped stream reported an end";
  }
}

}  // namespace
}  // namespace dovrin::test
