// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/x11/frame_pool.h"

#include <gtest/gtest.h>

namespace dovrin::platform::x11 {
namespace {

// Catches a pool that allocates per frame or never gets its buffers back.
TEST(FramePool, HandsOutAtMostItsCapacityAndRecyclesReleasedBuffers) {
  auto pool = FramePool::create(8, 4, 2, nullptr);
  ASSERT_TRUE(pool);
  auto a = pool->acquire();
  auto b = pool->acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->buffer->width(), 8);
  EXPECT_EQ(a->buffer->bytesPerRow(), 32);
  EXPECT_NE(a->buffer->baseAddress(), b->buffer->baseAddress());
  EXPECT_FALSE(pool->acquire()) << "a third buffer was made beyond the capacity";
  std::uint8_t* reused = a->buffer->baseAddress();
  a.reset();
  auto c = pool->acquire();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->buffer->baseAddress(), reused);
}

// Catches a buffer whose memory dies with the pool while someone still holds it.
TEST(FramePool, BufferOutlivesThePool) {
  auto pool = FramePool::create(4, 4, 1, nullptr);
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  pool.reset();
  lease->buffer->baseAddress()[63] = 7;
  EXPECT_EQ(lease->buffer->baseAddress()[63], 7);
}

}  // namespace
}  // namespace dovrin::platform::x11
