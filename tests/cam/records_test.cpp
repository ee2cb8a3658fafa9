// SPDX-License-Identifier: GPL-2.0-or-later
#include "cam/records.h"

#include <gtest/gtest.h>

#include <numeric>

#include "cam/capture_output.h"
#include "support/case_name.h"

namespace dovrin::cam {
namespace {

using test::Bytes;

class RecordDeathTest : public ::testing::Test {
 protected:
  RecordDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

struct Be32Case {
  std::int64_t n;
  std::array<std::uint8_t, 4> bytes;
};

// Catches a wrong byte order or a missing truncation to the low 32 bits.
TEST(Be32, EncodesLow32BitsBigEndian) {
  const Be32Case cases[] = {
      {0, {0, 0, 0, 0}},
      {300, {0x00, 0x00, 0x01, 0x2C}},
      {12296, {0x00, 0x00, 0x30, 0x08}},
      {4294967295LL, {0xFF, 0xFF, 0xFF, 0xFF}},
      {4294967301LL, {0x00, 0x00, 0x00, 0x05}},
      {-1, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) EXPECT_EQ(be32(c.n), c.bytes) << c.n;
}

struct PayloadCase {
  const char* name;
  std::int64_t w, h, stride;
};

class FramePayload : public ::testing::TestWithParam<PayloadCase> {};

// Catches stride padding leaking into the payload, or rows taken at the
// wrong offset: padded and packed sources give the same bytes.
TEST_P(FramePayload, PacksRowsWithoutPadding) {
  const auto& c = GetParam();
  Bytes padded(static_cast<std::size_t>(c.stride * c.h), 0xEE);
  Bytes packed;
  for (std::int64_t y = 0; y < c.h; ++y)
    for (std::int64_t x = 0; x < c.w * 4; ++x) {
      const auto v = static_cast<std::uint8_t>(y * 31 + x);
      padded[y * c.stride + x] = v;
      packed.push_back(v);
    }
  const Bytes fromPadded = framePayload(c.w, c.h, c.stride, padded.data());
  const Bytes fromPacked = framePayload(c.w, c.h, c.w * 4, packed.data());

  ASSERT_EQ(fromPadded.size(), static_cast<std::size_t>(8 + 4 * c.w * c.h));
  EXPECT_EQ(fromPadded, fromPacked);
  const auto bw = be32(c.w);
  const auto bh = be32(c.h);
  EXPECT_TRUE(std::equal(bw.begin(), bw.end(), fromPadded.begin()));
  EXPECT_TRUE(std::equal(bh.begin(), bh.end(), fromPadded.begin() + 4));
  EXPECT_TRUE(std::equal(packed.begin(), packed.end(), fromPadded.begin() + 8));
}

INSTANTIATE_TEST_SUITE_P(Images, FramePayload,
                         ::testing::Values(PayloadCase{"threeByTwoSixteenByteRows", 3, 2, 16},
                                           PayloadCase{"packed", 5, 3, 20}, PayloadCase{"wideStride", 2, 4, 64},
                                           PayloadCase{"zeroWidth", 0, 3, 8}, PayloadCase{"zeroHeight", 4, 0, 16}),
                         dovrin::test::CaseName{});

// Catches a 3 × 2 image with 16-byte rows giving anything but 32 bytes.
TEST(FramePayloadSize, ThreeByTwoWithPaddedRowsIsThirtyTwoBytes) {
  Bytes image(32, 1);
  EXPECT_EQ(framePayload(3, 2, 16, image.data()).size(), 32u);
}

// Catches reading outside an image whose stride is shorter than its rows.
TEST(FramePayloadSize, RefusesStrideShorterThanRow) {
  Bytes image(16, 1);
  EXPECT_TRUE(framePayload(4, 2, 8, image.data()).empty());
}

// Catches a record header with the wrong length, or a frame record that
// differs between the copying and the zero-copy path.
TEST(Record, WritesTagLengthAndPayload) {
  test::DeathTestOutput file;
  const int fd = ::open(file.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  openOutput(fd);
  record("FRAM", {});
  const Bytes packed(3 * 2 * 4, 7);
  Bytes padded(2 * 16, 7);
  recordFrame(3, 2, 12, packed.data());
  recordFrame(3, 2, 16, padded.data());
  recordFrame(0, 0, 0, nullptr);
  openOutput(1);
  ::close(fd);

  const Bytes out = file.bytes();
  const auto records = test::splitRecords(out);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), test::bytesOf(std::string_view("FRAM\0\0\0\0", 8)));
  EXPECT_EQ(records[1].payload.size(), 32u);
  EXPECT_EQ(records[1].payload, records[2].payload);
  EXPECT_EQ(records[3].payload, Bytes({0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(out.size(), 8u + 40 + 40 + 16);
}

// Catches a wrong "ERR " record or exit status.
TEST_F(RecordDeathTest, FailWritesErrorRecordAndExits) {
  test::DeathTestOutput file;
  EXPECT_EXIT(
      {
        test::redirectStdout(file);
        fail("nodevice", 4);
      },
      ::testing::ExitedWithCode(4), "");
  const Bytes expected = {0x45, 0x52, 0x52, 0x20, 0x00, 0x00, 0x00, 0x08,
                          0x6E, 0x6F, 0x64, 0x65, 0x76, 0x69, 0x63, 0x65};
  EXPECT_EQ(file.bytes(), expected);
}

// Catches a failed write that goes on (or reports an error) instead of ending
// quietly with status 0, and a later record slipping out after it.
TEST_F(RecordDeathTest, FailedWriteEndsWithStatusZeroAndNothingMore) {
  test::DeathTestOutput file;
  EXPECT_EXIT(
      {
        test::redirectStdout(file);
        openOutput(::open("/dev/null", O_RDONLY));  // every write fails
        record("FRAM", {});
        openOutput(1);
        fail("failed", 5);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(file.bytes().empty());
}

}  // namespace
}  // namespace dovrin::cam
