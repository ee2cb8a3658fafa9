// SPDX-License-Identifier: GPL-2.0-or-later
// The kept restore token: private to the user, replaced in one step, and
// read only from a regular file of the user's that holds one.
#include "platform/linux/portal/token_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/skip.h"

namespace {

namespace fs = std::filesystem;
using dovrin::platform::portal::TokenStore;

constexpr const char* kToken = "38171481-c819-4dd7-bf19-8fd05b1ba26b";
constexpr const char* kNewToken = "0f4b7a52-9d3e-4c1a-8e6b-2a5d9c7e1f30";
constexpr uid_t kSomeoneElse = 65534;

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class TokenFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dovrin-token-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

// Catches a token readable by others, a store that cannot make its folder,
// and leftovers of the atomic replacement.
TEST_F(TokenFolder, SavedPrivatelyAndReplacedWhole) {
  const TokenStore store(root / "state" / "dovrin" / "token");
  EXPECT_EQ(store.load(), "");
  ASSERT_FALSE(store.save(kToken));
  ASSERT_FALSE(store.save(kNewToken));
  EXPECT_EQ(store.load(), kNewToken);
  struct stat st {};
  ASSERT_EQ(::stat(store.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the folder is the user's alone";
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(store.file().parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

// Catches a failure to write reported as success.
TEST_F(TokenFolder, UnwritableFolderIsAnError) {
  const auto blocker = root / "file";
  write(blocker, "x");
  const TokenStore store(blocker / "dovrin" / "token");
  const auto err = store.save(kToken);
  ASSERT_TRUE(err);
  EXPECT_NE(err->description.find(blocker.string()), std::string::npos) << err->description;
  EXPECT_TRUE(store.prepare()) << "the user would be asked for a consent that cannot be kept";
}

// What stands at the token's place, made by `make` in the folder `dir`.
struct PlaceCase {
  const char* name;
  std::function<void(const fs::path& file, const fs::path& dir)> make;
  std::string loaded;  // what load gives: the token, or empty for none
  bool needsRoot = false;
};
void PrintTo(const PlaceCase& c, std::ostream* os) {
  *os << c.name;
}

class TokenPlace : public TokenFolder, public ::testing::WithParamInterface<PlaceCase> {};

// Catches what is not a token sent to the portal (which then fails every
// recording for good), a link followed out of the folder (another file's
// contents sent as a token, or overwritten), a FIFO that blocks the read, and
// a place that takes no new token after the user consented.
TEST_P(TokenPlace, LoadsOnlyATokenAndTakesANewOne) {
  const auto& c = GetParam();
  if (c.needsRoot && ::geteuid() != 0)
    GTEST_SKIP() << dovrin::test::kNotForThisMachine << "a file of another user needs root to make";
  const auto dir = root / "dovrin";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  const TokenStore store(dir / "screencast-restore-token");
  c.make(store.file(), root);
  EXPECT_EQ(store.load(), c.loaded);

  const auto err = store.prepare();
  ASSERT_FALSE(err) << err->description;
  ASSERT_FALSE(store.save(kNewToken));
  EXPECT_EQ(store.load(), kNewToken);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(store.file())));
}

const auto kFile = [](std::string bytes) {
  return [bytes](const fs::path& file, const fs::path&) { write(file, bytes); };
};

INSTANTIATE_TEST_SUITE_P(
    Wayland, TokenPlace,
    ::testing::Values(
        PlaceCase{"tokenAndLineEnd", kFile(std::string(kToken) + "\n"), kToken},
        PlaceCase{"tokenWithoutLineEnd", kFile(kToken), kToken},
        PlaceCase{"tokenInCapitals", kFile("38171481-C819-4DD7-BF19-8FD05B1BA26B\n"),
                  "38171481-C819-4DD7-BF19-8FD05B1BA26B"},
        PlaceCase{"junk", kFile("not a token\n"), ""},
        PlaceCase{"binary", kFile(std::string("\x00\xff\x7f\x01token\x00", 11)), ""}, PlaceCase{"empty", kFile(""), ""},
        PlaceCase{"tokenThenMore", kFile(std::string(kToken) + "\nsomething else\n"), ""},
        PlaceCase{"overlong", kFile(std::string(kToken) + std::string(100000, 'a')), ""},
        PlaceCase{"tokenMissingADigit", kFile("38171481-c819-4dd7-bf19-8fd05b1ba26\n"), ""},
        PlaceCase{"notHex", kFile("38171481-c819-4dd7-bf19-8fd05b1ba26g\n"), ""},
        PlaceCase{"symlinkToAFileWithAToken",
                  [](const fs::path& file, const fs::path& root) {
                    write(root / "elsewhere", kToken);
                    fs::create_symlink(root / "elsewhere", file);
                  },
                  ""},
        PlaceCase{"symlinkToPasswd",
                  [](const fs::path& file, const fs::path&) { fs::create_symlink("/etc/passwd", file); }, ""},
        PlaceCase{"danglingSymlink",
                  [](const fs::path& file, const fs::path& root) { fs::create_symlink(root / "nothing", file); }, ""},
        PlaceCase{"folder",
                  [](const fs::path& file, const fs::path&) {
                    fs::create_directory(file);
                    write(file / "kept", "x");
                  },
                  ""},
        PlaceCase{"fifo", [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
                  ""},
        PlaceCase{"unreadable",
                  [](const fs::path& file, const fs::path&) {
                    write(file, kToken);
                    fs::permissions(file, fs::perms::none);
                  },
                  // root reads it anyway; for others it is no token to send
                  ::geteuid() == 0 ? kToken : ""},
        PlaceCase{"anotherUsersFile",
                  [](const fs::path& file, const fs::path&) {
                    write(file, kToken);
                    ASSERT_EQ(::chown(file.c_str(), kSomeoneElse, kSomeoneElse), 0);
                  },
                  "", true}),
    [](const auto& c) { return std::string(c.param.name); });

// Catches a link followed past the token's place: the file it names is left
// as it was, and a folder there is set aside whole, not emptied.
TEST_F(TokenFolder, WhatStoodThereIsLeftWhole) {
  const auto dir = root / "dovrin";
  fs::create_directories(dir);
  const TokenStore store(dir / "screencast-restore-token");
  write(root / "elsewhere", "someone's file\n");
  fs::create_symlink(root / "elsewhere", store.file());
  ASSERT_FALSE(store.prepare());
  ASSERT_FALSE(store.save(kNewToken));
  EXPECT_EQ(contents(root / "elsewhere"), "someone's file\n");

  fs::remove(store.file());
  fs::create_directory(store.file());
  write(store.file() / "kept", "x");
  ASSERT_FALSE(store.prepare());
  ASSERT_FALSE(store.save(kToken));
  int setAside = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (fs::is_directory(e.symlink_status())) {
      ++setAside;
      EXPECT_EQ(contents(e.path() / "kept"), "x");
    }
  EXPECT_EQ(setAside, 1);
}

// The token's folder, made by `make` at `dir`.
struct FolderCase {
  const char* name;
  std::function<void(const fs::path& dir, const fs::path& root)> make;
  bool needsRoot = false;
};
void PrintTo(const FolderCase& c, std::ostream* os) {
  *os << c.name;
}

class BadFolder : public TokenFolder, public ::testing::WithParamInterface<FolderCase> {};

// Catches a token read through, or written through, a folder that is a link
// (possibly to another user's folder), not a folder, or another user's; and
// the user asked for a consent that could then not be kept.
TEST_P(BadFolder, NoTokenAndRefusedBeforeAsking) {
  const auto& c = GetParam();
  if (c.needsRoot && ::geteuid() != 0)
    GTEST_SKIP() << dovrin::test::kNotForThisMachine << "a folder of another user needs root to make";
  const auto dir = root / "dovrin";
  c.make(dir, root);
  const TokenStore store(dir / "screencast-restore-token");
  EXPECT_EQ(store.load(), "");
  const auto err = store.prepare();
  ASSERT_TRUE(err);
  EXPECT_NE(err->description.find(dir.string()), std::string::npos) << err->description;
  EXPECT_TRUE(store.save(kNewToken));
  EXPECT_EQ(contents(root / "target" / "screencast-restore-token"), kToken) << "written through the link";
}

INSTANTIATE_TEST_SUITE_P(Wayland, BadFolder,
                         ::testing::Values(FolderCase{"symlink",
                                                      [](const fs::path& dir, const fs::path& root) {
                                                        fs::create_directory(root / "target");
                                                        write(root / "target" / "screencast-restore-token", kToken);
                                                        fs::create_directory_symlink(root / "target", dir);
                                                      }},
                                           FolderCase{"file",
                                                      [](const fs::path& dir, const fs::path& root) {
                                                        fs::create_directory(root / "target");
                                                        write(root / "target" / "screencast-restore-token", kToken);
                                                        write(dir, kToken);
                                                      }},
                                           FolderCase{"anotherUsers",
                                                      [](const fs::path& dir, const fs::path& root) {
                                                        fs::create_directory(root / "target");
                                                        write(root / "target" / "screencast-restore-token", kToken);
                                                        fs::create_directory(dir);
                                                        write(dir / "screencast-restore-token", kToken);
                                                        ASSERT_EQ(::chown(dir.c_str(), kSomeoneElse, kSomeoneElse), 0);
                                                      },
                                                      true}),
                         [](const auto& c) { return std::string(c.param.name); });

// Catches the store placed outside the user's state folder.
TEST(TokenPlaceName, FollowsXdgStateHome) {
  ::setenv("XDG_STATE_HOME", "/somewhere/state", 1);
  EXPECT_EQ(TokenStore::forUser()->file(), "/somewhere/state/dovrin/screencast-restore-token");
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(TokenStore::forUser()->file(), "/home/someone/.local/state/dovrin/screencast-restore-token");
}

}  // namespace
