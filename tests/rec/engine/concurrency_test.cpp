// SPDX-License-Identifier: GPL-2.0-or-later
// The engine on real threads: intake on q, pacing on wq, the host's lines on
// a thread of their own, all at once. Run under ThreadSanitizer this checks
// the lock discipline; the file's frame times must stay contiguous whatever
// the interleaving.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "engine_fixture.h"

namespace dovrin::rec::test {
namespace {

using namespace platform;
using namespace std::chrono_literals;

class RealThreads : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto made = Recorder::make(systemDispatch(), media, out, 16, 8, 30);
    ASSERT_TRUE(made.ok());
    rec = made.value();
  }

  // Runs `task` on `queue` after everything queued before it, and waits for it.
  template <class T>
  T onQueue(SerialQueue& queue, std::function<T()> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    queue.async([done, task = std::move(task)] { done->set_value(task()); });
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
    return result.get();
  }
};

// Catches a data race between intake, pacing and the pause accounting, and any lost or repeated index.
TEST_F(RealThreads, IntakePacingAndControlRunTogether) {
  CapturedStdout captured;
  rec->start(service, DisplayFilter{}, StreamConfiguration{});
  dispatch->drain();  // the start completion: the real pacing timer starts
  auto& simWriter = writer();
  simWriter.finishDelay = std::nullopt;

  std::atomic<bool> hostDone{false};
  std::thread host([&] {
    while (!hostDone) {
      rec->pause();
      rec->resume();
      std::this_thread::yield();
    }
  });

  std::int64_t delivered = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::size_t appended = 0;
  while (appended < 20 && std::chrono::steady_clock::now() < deadline) {
    stream().deliver(sim::screenSample(image(delivered % 2 ? 16 : 32, 8)));
    ++delivered;
    appended = onQueue<std::size_t>(*rec->wq, [&] { return simWriter.appended.size(); });
  }
  hostDone = true;
  host.join();
  EXPECT_GE(appended, 20u) << "pacing made no progress";

  rec->stop();
  const auto afterStop = onQueue<std::size_t>(*rec->wq, [&] { return simWriter.appended.size(); });
  stream().deliver(sim::screenSample(image(16, 8)));
  ++delivered;
  EXPECT_EQ(onQueue<std::int64_t>(*rec->q, [&] { return RecorderPeer::snapshot(*rec).fresh; }), delivered);
  EXPECT_EQ(onQueue<std::size_t>(*rec->wq, [&] { return simWriter.appended.size(); }), afterStop);
  EXPECT_TRUE(simWriter.inputFinished);
  EXPECT_EQ(simWriter.finishCalls, 1);
  EXPECT_EQ(appendedIndices(), [&] {
    std::vector<std::int64_t> v;
    for (std::size_t i = 0; i < afterStop; ++i) v.push_back(static_cast<std::int64_t>(i));
    return v;
  }());
  for (const auto& a : simWriter.appended) EXPECT_EQ(a.buffer->width(), 16) << "every frame at the output size";
  for (const auto& line : captured.lines()) EXPECT_TRUE(line["ev"] == "started" || line["ev"] == "stats") << line;
}

}  // namespace
}  // namespace dovrin::rec::test
