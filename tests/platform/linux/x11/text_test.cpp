// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/x11/text.h"

#include <gtest/gtest.h>

namespace dovrin::platform::x11 {
namespace {

// Catches Latin-1 titles passed through as if they were UTF-8.
TEST(Latin1ToUtf8, WidensHighBytes) {
  EXPECT_EQ(latin1ToUtf8("caf\xE9 \xFF\xA0"), "caf\xC3\xA9 \xC3\xBF\xC2\xA0");
  EXPECT_EQ(latin1ToUtf8("ascii"), "ascii");
}

}  // namespace
}  // namespace dovrin::platform::x11
