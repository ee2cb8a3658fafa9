// The kept restore token: private to the user, replaced in one step.
#include "platform/linux/wayland/token_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

using dovrin::platform::wayland::TokenStore;

class TokenFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "dovrin-token-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    root = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  std::filesystem::path root;
};

// Catches a token readable by others, a store that cannot make its folder,
// and leftovers of the atomic replacement.
TEST_F(TokenFolder, SavedPrivatelyAndReplacedWhole) {
  const TokenStore store(root / "state" / "dovrin" / "token");
  EXPECT_EQ(store.load(), "");
  ASSERT_FALSE(store.save("first-token"));
  ASSERT_FALSE(store.save("second-token"));
  EXPECT_EQ(store.load(), "second-token");
  struct stat st {};
  ASSERT_EQ(::stat(store.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the folder is the user's alone";
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(store.file().parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

// Catches a failure to write reported as success.
TEST_F(TokenFolder, UnwritableFolderIsAnError) {
  const auto blocker = root / "file";
  { std::ofstream(blocker) << "x"; }
  const TokenStore store(blocker / "dovrin" / "token");
  const auto err = store.save("token");
  ASSERT_TRUE(err);
  EXPECT_NE(err->description.find(blocker.string()), std::string::npos) << err->description;
}

// Catches the store placed outside the user's state folder.
TEST(TokenPlace, FollowsXdgStateHome) {
  ::setenv("XDG_STATE_HOME", "/somewhere/state", 1);
  EXPECT_EQ(TokenStore::forUser()->file(), "/somewhere/state/dovrin/screencast-restore-token");
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(TokenStore::forUser()->file(), "/home/someone/.local/state/dovrin/screencast-restore-token");
}

}  // namespace
