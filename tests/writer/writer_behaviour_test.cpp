// SPDX-License-Identifier: GPL-2.0-or-later
// What the writer's input, adaptor and pool promise the engine.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "media_files.h"

namespace dovrin::platform {
namespace {

using test::Track;

class Writer : public ::testing::Test {
 protected:
  Track open(std::int64_t w, std::int64_t h, std::int64_t fps, bool realTime = false) {
    auto made = media->assetWriter(dir / "out.mp4");
    EXPECT_TRUE(made) << made.error().description;
    return test::makeTrack(made.value(), w, h, fps, realTime);
  }

  test::TempDir dir;
  std::shared_ptr<Media> media = test::makeMedia();
};

// Catches frames taken, or a pool handed out, before the writer has started.
TEST_F(Writer, RefusesFramesAndHasNoPoolBeforeWritingStarts) {
  Track t = open(64, 48, 30);
  EXPECT_EQ(t.writer->status(), WriterStatus::unknown);
  EXPECT_FALSE(t.input->isReadyForMoreMediaData());
  EXPECT_FALSE(t.adaptor->pixelBufferPool());
  EXPECT_FALSE(t.adaptor->appendPixelBuffer(PixelBuffer::allocate(64, 48), MediaTime{0, 30}));
}

// Catches a pool of the wrong size or format, or one that allocates per frame.
TEST_F(Writer, PoolHandsOutRecycledBuffersOfTheTrackSize) {
  Track t = open(1918, 1248, 30);
  ASSERT_TRUE(test::start(t));
  EXPECT_EQ(t.writer->status(), WriterStatus::writing);
  auto pool = t.adaptor->pixelBufferPool();
  ASSERT_TRUE(pool);
  const std::uint8_t* first = nullptr;
  {
    PixelBufferRef b = pool->createPixelBuffer();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->width(), 1918);
    EXPECT_EQ(b->height(), 1248);
    EXPECT_GE(b->bytesPerRow(), 1918 * 4);
    ASSERT_TRUE(b->baseAddress());
    std::memset(b->baseAddress(), 0x7f, b->byteSize());  // all of it is writable
    first = b->baseAddress();
  }
  PixelBufferRef again = pool->createPixelBuffer();
  EXPECT_EQ(again->baseAddress(), first) << "the returned memory was not reused";
  PixelBufferRef other = pool->createPixelBuffer();
  EXPECT_NE(other->baseAddress(), again->baseAddress()) << "one memory block handed out twice";
  EXPECT_EQ(test::finish(t).status, WriterStatus::completed);
}

// Catches a frame of another size reaching the encoder: either side differing is enough.
TEST_F(Writer, RefusesBuffersOfAnotherSize) {
  Track t = open(64, 48, 30);
  ASSERT_TRUE(test::start(t));
  ASSERT_TRUE(t.input->isReadyForMoreMediaData());
  struct Size {
    std::int64_t w, h;
  };
  for (const Size s : {Size{63, 48}, Size{64, 50}, Size{128, 96}, Size{32, 24}}) {
    EXPECT_FALSE(t.adaptor->appendPixelBuffer(PixelBuffer::allocate(s.w, s.h), MediaTime{0, 30})) << s.w << "x" << s.h;
  }
  EXPECT_FALSE(t.adaptor->appendPixelBuffer(nullptr, MediaTime{0, 30}));
  // A refused frame leaves the index free for the right one.
  EXPECT_TRUE(t.adaptor->appendPixelBuffer(PixelBuffer::allocate(64, 48), MediaTime{0, 30}));
  EXPECT_EQ(test::finish(t).status, WriterStatus::completed);
}

// Catches times that go backwards or repeat, which the file cannot hold.
TEST_F(Writer, RefusesTimesThatDoNotRise) {
  Track t = open(64, 48, 30);
  ASSERT_TRUE(test::start(t));
  auto frame = PixelBuffer::allocate(64, 48);
  test::fill(*frame, 0xff808080);
  EXPECT_TRUE(test::appendWhenReady(t, frame, 0));
  EXPECT_TRUE(test::appendWhenReady(t, frame, 1));
  EXPECT_FALSE(t.adaptor->appendPixelBuffer(frame, MediaTime{1, 30}));
  EXPECT_FALSE(t.adaptor->appendPixelBuffer(frame, MediaTime{0, 30}));
  EXPECT_TRUE(test::appendWhenReady(t, frame, 2));
  EXPECT_EQ(test::finish(t).status, WriterStatus::completed);
}

// Catches frames taken after the input was marked finished.
TEST_F(Writer, RefusesFramesAfterMarkAsFinished) {
  Track t = open(64, 48, 30);
  ASSERT_TRUE(test::start(t));
  auto frame = PixelBuffer::allocate(64, 48);
  ASSERT_TRUE(test::appendWhenReady(t, frame, 0));
  t.input->markAsFinished();
  EXPECT_FALSE(t.input->isReadyForMoreMediaData());
  EXPECT_FALSE(t.adaptor->appendPixelBuffer(frame, MediaTime{1, 30}));
  const auto done = test::finish(t);
  EXPECT_EQ(done.status, WriterStatus::completed);
  t.writer.reset();  // joins the writer's thread: no late second call
  EXPECT_EQ(*done.calls, 1);
}

// Catches an append that waits for the encoder, and a queue without bound:
// a burst of appends is taken until the short queue is full, then readiness
// turns false instead of the append blocking, and comes back as it drains.
TEST_F(Writer, BurstFillsTheShortQueueWithoutWaiting) {
  Track t = open(1920, 1080, 30);
  ASSERT_TRUE(test::start(t));
  // Pictures made beforehand and taken in turn, so that every append is a new
  // picture for the encoder while the appends themselves cost only a conversion.
  std::vector<PixelBufferRef> pictures;
  for (int i = 0; i < 4; ++i) {
    pictures.push_back(PixelBuffer::allocate(1920, 1080));
    test::drawNoise(*pictures.back(), i * 50);
  }
  std::int64_t k = 0;
  for (; k < 200 && t.input->isReadyForMoreMediaData(); ++k)
    ASSERT_TRUE(t.adaptor->appendPixelBuffer(pictures[static_cast<std::size_t>(k % 4)], MediaTime{k, 30}));
  ASSERT_LT(k, 200) << "the queue never filled";
  if (!t.input->isReadyForMoreMediaData()) {
    EXPECT_FALSE(t.adaptor->appendPixelBuffer(pictures[static_cast<std::size_t>(k % 4)], MediaTime{k, 30}))
        << "taken while not ready";
  }
  EXPECT_TRUE(test::appendWhenReady(t, pictures[static_cast<std::size_t>(k % 4)], k)) << "readiness never came back";
  EXPECT_EQ(test::finish(t).status, WriterStatus::completed);
}

// Catches a real-time writer that lets a busy encoder hold up the timeline:
// it stays ready through a burst, takes every frame at its own time, and while
// the encoder is still on one picture the next due frames repeat the picture
// before them instead of queueing. A noisy key picture keeps the encoder busy
// while flat colours follow; each frame of the file shows its own colour or,
// standing in, the frame before it.
TEST_F(Writer, InRealTimeStaysReadyAndRepeatsWhileTheEncoderIsBehind) {
  constexpr std::int64_t w = 640, h = 360, count = 30;
  const std::uint32_t colours[] = {0xffd02020, 0xff20d020, 0xff2020d0, 0xffd0d020, 0xff20d0d0, 0xffd020d0};
  Track t = open(w, h, 30, true);
  ASSERT_TRUE(test::start(t));
  std::vector<PixelBufferRef> pictures;
  pictures.push_back(PixelBuffer::allocate(w, h));
  test::drawNoise(*pictures.back(), 0);
  for (std::uint32_t c : colours) {
    pictures.push_back(PixelBuffer::allocate(w, h));
    test::fill(*pictures.back(), c);
  }
  const auto pictureOf = [&](std::int64_t k) { return k == 0 ? 0 : 1 + (k - 1) % 6; };
  for (std::int64_t k = 0; k < count; ++k) {
    ASSERT_TRUE(t.input->isReadyForMoreMediaData()) << "frame " << k;
    ASSERT_TRUE(t.adaptor->appendPixelBuffer(pictures[static_cast<std::size_t>(pictureOf(k))], MediaTime{k, 30}))
        << "frame " << k;
  }
  ASSERT_EQ(test::finish(t).status, WriterStatus::completed);

  const auto frames = test::decodeBgra(dir / "out.mp4", w, h);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(count));
  // Which picture a frame shows, from the mean of a block in its middle: 0 for the noise (grey on average).
  const auto pictureShown = [&](std::int64_t k) {
    int mean[3] = {};
    for (std::int64_t y = h / 2 - 8; y < h / 2 + 8; ++y)
      for (std::int64_t x = w / 2 - 8; x < w / 2 + 8; ++x)
        for (int b = 0; b < 3; ++b)
          mean[b] += frames[static_cast<std::size_t>(k)][static_cast<std::size_t>((y * w + x) * 4 + b)];
    for (std::int64_t i = 0; i < 6; ++i) {
      bool near = true;
      for (int b = 0; b < 3; ++b)
        near = near && std::abs(mean[b] / 256 - static_cast<int>((colours[i] >> (8 * b)) & 0xff)) <= 24;
      if (near) return i + 1;
    }
    return std::int64_t{0};
  };
  std::int64_t standIns = 0;
  for (std::int64_t k = 1; k < count; ++k) {
    const std::int64_t shown = pictureShown(k);
    if (shown == pictureOf(k)) continue;
    EXPECT_EQ(shown, pictureShown(k - 1)) << "frame " << k << " shows neither its own picture nor the one before";
    ++standIns;
  }
  EXPECT_GT(standIns, 0) << "no frame stood in while the noisy key picture was being coded";
}

// Catches a new picture passed over as if the encoder were behind when all
// that waited for it was a repeat it had not been woken for: a screen that
// changes less often than the frame rate (a new picture, then the same again)
// lost every new picture after a repeat. Appended at a leisurely pace, as a
// slow recording would, so that the encoder is never really behind.
TEST_F(Writer, InRealTimeANewPictureAfterARepeatIsCoded) {
  constexpr std::int64_t w = 64, h = 48, pictures = 8;
  Track t = open(w, h, 30, true);
  ASSERT_TRUE(test::start(t));
  const auto colourOf = [](std::int64_t i) { return 0xff000000u | (i % 2 ? 0xd02020u : 0x2020d0u) | (0x10u * i) << 8; };
  for (std::int64_t i = 0; i < pictures; ++i) {
    PixelBufferRef picture = PixelBuffer::allocate(w, h);
    test::fill(*picture, colourOf(i));
    for (std::int64_t again = 0; again < 2; ++again) {
      ASSERT_TRUE(t.adaptor->appendPixelBuffer(picture, MediaTime{2 * i + again, 30}));
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  }
  ASSERT_EQ(test::finish(t).status, WriterStatus::completed);
  const auto frames = test::decodeBgra(dir / "out.mp4", w, h);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(2 * pictures));
  for (std::int64_t i = 0; i < pictures; ++i) {
    const std::uint8_t* p = &frames[static_cast<std::size_t>(2 * i)][static_cast<std::size_t>((h / 2 * w + w / 2) * 4)];
    const std::uint32_t want = colourOf(i);
    for (int b = 0; b < 3; ++b)
      EXPECT_NEAR(p[b], static_cast<int>((want >> (8 * b)) & 0xff), 24) << "picture " << i << ", byte " << b;
  }
}

// Catches a completion that never runs, runs twice, runs on the caller's
// thread, or reports success for a file that was never written.
TEST_F(Writer, FinishWithoutStartReportsFailureOnceOnAThreadOfItsOwn) {
  Track t = open(64, 48, 30);
  const auto done = test::finish(t);
  ASSERT_TRUE(done.called);
  EXPECT_FALSE(done.onCallerThread);
  EXPECT_NE(done.status, WriterStatus::completed);
  ASSERT_TRUE(done.error);
  EXPECT_NE(done.error->description.find("never started"), std::string::npos) << done.error->description;
  EXPECT_FALSE(t.writer->startWriting()) << "a finished writer started";
  t.writer.reset();
  EXPECT_EQ(*done.calls, 1);
}

// Catches a finished file whose completion runs before the file is whole.
TEST_F(Writer, CompletionRunsOnTheWritersThreadWithTheFileComplete) {
  Track t = open(64, 48, 30);
  ASSERT_TRUE(test::start(t));
  auto frame = PixelBuffer::allocate(64, 48);
  for (std::int64_t k = 0; k < 10; ++k) {
    test::drawGradient(*frame, k);
    ASSERT_TRUE(test::appendWhenReady(t, PixelBuffer::allocate(64, 48), k));
  }
  const auto path = dir / "out.mp4";
  std::promise<std::string> seen;
  const auto caller = std::this_thread::get_id();
  t.input->markAsFinished();
  t.writer->finishWriting([&] {
    EXPECT_NE(std::this_thread::get_id(), caller);
    seen.set_value(test::runShell("ffmpeg -v error -i " + test::quoted(path) + " -f null -").out);
  });
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(future.get(), "");
  EXPECT_EQ(t.writer->status(), WriterStatus::completed);
}

// Catches a writer whose last reference dropped inside its own completion
// joining its own thread (a crash or a hang).
TEST_F(Writer, CompletionMayReleaseTheWriter) {
  Track t = open(64, 48, 30);
  ASSERT_TRUE(test::start(t));
  ASSERT_TRUE(test::appendWhenReady(t, PixelBuffer::allocate(64, 48), 0));
  std::promise<WriterStatus> done;
  auto writer = std::move(t.writer);
  t.input.reset();
  t.adaptor.reset();
  auto* raw = writer.get();
  raw->finishWriting([&done, w = std::move(writer)]() mutable {
    const WriterStatus s = w->status();
    w.reset();
    done.set_value(s);
  });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(future.get(), WriterStatus::completed);
}

// Catches a size the encoder cannot take being found only when frames flow.
TEST_F(Writer, SizeTheEncoderCannotTakeFailsTheStartWithTheSize) {
  Track t = open(17, 17, 30);
  EXPECT_FALSE(t.writer->startWriting());
  EXPECT_EQ(t.writer->status(), WriterStatus::failed);
  ASSERT_TRUE(t.writer->error());
  EXPECT_NE(t.writer->error()->description.find("17×17"), std::string::npos) << t.writer->error()->description;
  EXPECT_FALSE(t.adaptor->pixelBufferPool());
  const auto done = test::finish(t);
  EXPECT_TRUE(done.called);
  EXPECT_EQ(done.status, WriterStatus::failed);
}

// Catches colours swapped between BGRA and the encoder, rows read at the wrong
// stride, and a repeated frame reusing a conversion that is not its own: the
// memory of a dropped buffer comes back from the pool with a new picture.
TEST_F(Writer, PixelsSurviveAndOnlyTheSameBufferReusesItsConversion) {
  constexpr std::int64_t w = 64, h = 48;
  Track t = open(w, h, 30);
  ASSERT_TRUE(test::start(t));
  auto pool = t.adaptor->pixelBufferPool();

  // A buffer with padded rows: left half red, right half blue.
  const std::int64_t stride = w * 4 + 128;
  auto storage = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[static_cast<std::size_t>(stride * h)]());
  auto padded = std::make_shared<PixelBuffer>(w, h, stride, storage.get(), storage);
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x) {
      const std::uint32_t c = x < w / 2 ? 0xffd02020 : 0xff2020d0;
      std::memcpy(padded->baseAddress() + y * stride + x * 4, &c, 4);
    }

  const std::uint8_t* memory = nullptr;
  {
    PixelBufferRef green = pool->createPixelBuffer();
    test::fill(*green, 0xff20d020);
    memory = green->baseAddress();
    ASSERT_TRUE(test::appendWhenReady(t, green, 0));
    ASSERT_TRUE(test::appendWhenReady(t, green, 1));  // a repeat: converted once
  }
  PixelBufferRef white = pool->createPixelBuffer();
  ASSERT_EQ(white->baseAddress(), memory);
  test::fill(*white, 0xfff0f0f0);
  ASSERT_TRUE(test::appendWhenReady(t, white, 2));
  ASSERT_TRUE(test::appendWhenReady(t, padded, 3));
  ASSERT_EQ(test::finish(t).status, WriterStatus::completed);

  const auto frames = test::decodeBgra(dir / "out.mp4", w, h);
  ASSERT_EQ(frames.size(), 4u);
  const auto near = [](const std::vector<std::uint8_t>& f, std::int64_t x, std::int64_t y, std::uint32_t bgra) {
    const std::uint8_t* p = &f[static_cast<std::size_t>((y * w + x) * 4)];
    for (int i = 0; i < 3; ++i) {
      const int want = static_cast<int>((bgra >> (8 * i)) & 0xff);
      if (std::abs(p[i] - want) > 24) return false;
    }
    return true;
  };
  EXPECT_TRUE(near(frames[0], w / 2, h / 2, 0xff20d020));
  EXPECT_TRUE(near(frames[1], w / 2, h / 2, 0xff20d020));
  EXPECT_TRUE(near(frames[2], w / 2, h / 2, 0xfff0f0f0)) << "frame 2 shows the conversion of another buffer";
  for (std::int64_t y : {std::int64_t{4}, h / 2, h - 5}) {
    EXPECT_TRUE(near(frames[3], 8, y, 0xffd02020)) << "left half, row " << y;
    EXPECT_TRUE(near(frames[3], w - 9, y, 0xff2020d0)) << "right half, row " << y;
  }
}

}  // namespace
}  // namespace dovrin::platform
