// SPDX-License-Identifier: GPL-2.0-or-later
// Files that cannot be made or finished: each failure says what and where,
// and none is ever reported as completed.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "media_files.h"
#include "support/skip.h"

namespace dovrin::platform {
namespace {

// Runs `work` on a thread without the capabilities that let root ignore file
// permissions (capabilities belong to each thread, so the rest of the test keeps them).
void asUserWithoutOverride(const std::function<void()>& work) {
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) == 0) {
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        data[cap / 32].effective &= ~(1u << (cap % 32));
      syscall(SYS_capset, &header, data);
    }
    work();
  }).join();
}

struct CreateCase {
  const char* name;
  // Prepares the folder and returns the path to write.
  std::function<std::filesystem::path(const std::filesystem::path& dir)> prepare;
  const char* reason;  // what the description must say, besides the path
  bool withoutOverride = false;
};

class UncreatableFile : public ::testing::TestWithParam<CreateCase> {
 protected:
  test::TempDir dir;
  std::shared_ptr<Media> media = test::makeMedia();
};

// Catches a path that cannot take the file being found only when recording.
TEST_P(UncreatableFile, WriterCannotBeMadeAndSaysWhy) {
  const CreateCase& c = GetParam();
  const auto path = c.prepare(dir.path());
  std::optional<Result<std::shared_ptr<AssetWriter>>> made;
  const auto make = [&] { made.emplace(media->assetWriter(path)); };
  if (c.withoutOverride)
    asUserWithoutOverride(make);
  else
    make();
  ASSERT_FALSE(*made);
  const std::string& text = made->error().description;
  EXPECT_NE(text.find("cannot create " + path.string()), std::string::npos) << text;
  EXPECT_NE(text.find(c.reason), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Paths, UncreatableFile,
                         ::testing::Values(CreateCase{"MissingFolder",
                                                      [](const std::filesystem::path& d) {
                                                        return d / "nowhere" / "out.mp4";
                                                      },
                                                      "does not exist"},
                                           CreateCase{"DirectoryAtPath",
                                                      [](const std::filesystem::path& d) {
                                                        std::filesystem::create_directory(d / "out.mp4");
                                                        return d / "out.mp4";
                                                      },
                                                      "Is a directory"},
                                           CreateCase{"ReadOnlyFolder",
                                                      [](const std::filesystem::path& d) {
                                                        std::filesystem::create_directory(d / "locked");
                                                        chmod((d / "locked").c_str(), 0555);
                                                        return d / "locked" / "out.mp4";
                                                      },
                                                      "Permission denied", true}),
                         test::CaseName{});

// A tmpfs far too small for the recording, mounted for the test.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << dovrin::test::kNotForThisMachine << "mounting a small tmpfs needs root";
    mountPoint = dir / "small";
    std::filesystem::create_directory(mountPoint);
    if (mount("dovrin-test", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
      GTEST_SKIP() << dovrin::test::kNotForThisMachine << "it cannot mount a tmpfs: " << std::strerror(errno);
    mounted = true;
  }
  void TearDown() override {
    if (mounted) umount2(mountPoint.c_str(), MNT_DETACH);
  }

  test::TempDir dir;
  std::filesystem::path mountPoint;
  bool mounted = false;
  std::shared_ptr<Media> media = test::makeMedia();
};

// Catches a write failure mid-recording being lost: the writer stops taking
// frames, and the finish reports failed with the file and the reason.
TEST_F(FullDisk, WriteFailureFailsTheFileWithTheReason) {
  const auto path = mountPoint / "out.mp4";
  auto made = media->assetWriter(path);
  ASSERT_TRUE(made) << made.error().description;
  test::Track t = test::makeTrack(made.value(), 640, 360, 30);
  ASSERT_TRUE(test::start(t)) << t.writer->error()->description;
  auto pool = t.adaptor->pixelBufferPool();
  std::int64_t k = 0;
  for (; k < 300 && t.writer->status() == WriterStatus::writing; ++k) {  // 10 s at 1.5 Mbit/s: far over 64 KiB
    PixelBufferRef frame = pool->createPixelBuffer();
    test::drawNoise(*frame, k);
    if (!test::appendWhenReady(t, frame, k, std::chrono::seconds(2))) break;
  }
  EXPECT_LT(k, 300) << "every frame was taken by a full disk";
  EXPECT_EQ(t.writer->status(), WriterStatus::failed);
  EXPECT_FALSE(t.input->isReadyForMoreMediaData());

  const auto done = test::finish(t);
  ASSERT_TRUE(done.called);
  EXPECT_EQ(done.status, WriterStatus::failed);
  ASSERT_TRUE(done.error);
  EXPECT_NE(done.error->description.find(path.string()), std::string::npos) << done.error->description;
  EXPECT_NE(done.error->description.find("No space left on device"), std::string::npos) << done.error->description;
}

}  // namespace
}  // namespace dovrin::platform
