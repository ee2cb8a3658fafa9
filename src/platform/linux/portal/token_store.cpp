// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/portal/token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>

#include "platform/io.h"
#include "platform/unique_fd.h"

namespace dovrin::platform::portal {
namespace {

// Has 36 characters: an x stands for a hexadecimal digit of either case, and the dashes at offsets
// 8, 13, 18 and 23 must match exactly.
constexpr std::string_view kUuidForm = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
// A token and its line end fit with room; a longer file holds something else.
constexpr std::size_t kLongestFile = 64;

// Takes the error number as an argument because building the message can itself change errno;
// callers copy errno first.
Error fileError(int err, const std::string& what) {
  return Error{what + ": " + std::generic_category().message(err)};
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Drops a whole run of trailing line ends, so "\r\n" goes as well as "\n". The result still points
// into the caller's buffer.
std::string_view withoutLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// A name in the folder that nothing has yet.
std::string freshName(const std::string& prefix) {
  // One generator per thread, seeded on first use, so calls need no lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[17];
  // Sixteen zero-padded hexadecimal digits and the terminating zero fill the 17 bytes exactly.
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  return prefix + suffix;
}

// The folder of the token, opened without following a symbolic link in its
// place; it must be a folder of this user's.
Result<UniqueFd> openFolder(const std::filesystem::path& folder) {
  // O_NOFOLLOW concerns the last part of the path only; links in the folders above it are still
  // followed.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP) return Error{"cannot keep consent in " + folder.string() + ": it is a symbolic link"};
    if (err == ENOTDIR) return Error{"cannot keep consent in " + folder.string() + ": it is not a folder"};
    return fileError(err, "cannot open " + folder.string());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    return fileError(err, "cannot look at " + folder.string());
  }
  // The owner is read from the open descriptor, so it is that of the very folder the later *at()
  // calls work in, even if the path is renamed meanwhile.
  if (st.st_uid != ::geteuid())
    return Error{"cannot keep consent in " + folder.string() + ": it belongs to another user"};
  return fd;
}

// Makes the folder when it is not there, then opens it as openFolder does,
// readable by the user only.
Result<UniqueFd> makeFolder(const std::filesystem::path& folder) {
  // The folders above get the default permissions; only the last one, made by mkdir below, is
  // private from the start.
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return Error{"cannot make " + folder.parent_path().string() + ": " + ec.message()};
  // EEXIST is no failure here: openFolder then decides whether what stands there will do.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    return fileError(err, "cannot make " + folder.string());
  }
  auto fd = openFolder(folder);
  if (!fd) return fd;
  struct stat st {};
  // Narrows a folder that was there before with wider rights: 0755 & 077 is 055, not zero, so it
  // becomes 0700. One that is already 0700 is left untouched.
  if (::fstat(fd.value().get(), &st) == 0 && (st.st_mode & 077) != 0 && ::fchmod(fd.value().get(), 0700) != 0) {
    const int err = errno;
    return fileError(err, "cannot make " + folder.string() + " private");
  }
  return fd;
}

}  // namespace

bool isRestoreToken(std::string_view text) {
  // Equal lengths also keep the index into kUuidForm in range below.
  if (text.size() != kUuidForm.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (kUuidForm[i] == '-' ? text[i] != '-' : !isHexDigit(text[i])) return false;
  return true;
}

std::optional<TokenStore> TokenStore::forUser() {
  std::filesystem::path base;
  // A relative XDG_STATE_HOME counts as unset and HOME is tried next. With /data/state the file is
  // /data/state/dovrin/screencast-restore-token. Nothing is created or checked here.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
    base = state;
  else if (const char* home = std::getenv("HOME"); home && home[0])
    base = std::filesystem::path(home) / ".local" / "state";
  else
    return std::nullopt;
  return TokenStore(base / "dovrin" / "screencast-restore-token");
}

// Each failure on the way gives the empty string, so a caller cannot tell a missing token from an
// unreadable one. The checks go from the folder to the file's kind and owner, then to its length
// and form.
std::string TokenStore::load() const {
  auto folder = openFolder(file_.parent_path());
  if (!folder) return {};
  const int dir = folder.value().get();
  const std::string name = file_.filename().string();
  // Looked at before it is opened: opening a FIFO or a device can block or act.
  struct stat before {};
  if (::fstatat(dir, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode)) return {};
  // The name may have changed since it was looked at: O_NOFOLLOW refuses a link, and O_NONBLOCK
  // keeps a FIFO put there from blocking the open.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return {};
  // The same inode on the same device shows that the opened file is the one looked at before.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_ino != before.st_ino || st.st_dev != before.st_dev)
    return {};
  // One byte more than the limit, so that a file that is too long shows itself: 64 bytes read are
  // accepted, 65 mean there is more than a token.
  std::array<char, kLongestFile + 1> bytes{};
  std::size_t got = 0;
  // A read may return less than asked, so it goes on until the end of the file or a full buffer.
  // An interrupted read is tried again.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kLongestFile) return {};
  const std::string_view token = withoutLineEnd({bytes.data(), got});
  return isRestoreToken(token) ? std::string(token) : std::string();
}

std::optional<Error> TokenStore::prepare() const {
  auto folder = makeFolder(file_.parent_path());
  if (!folder) return folder.error();
  const int dir = folder.value().get();
  const std::string name = file_.filename().string();
  struct stat st {};
  // When nothing is there, or something other than a folder, there is nothing to do: the rename in
  // save() replaces it.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  // A new token cannot replace a folder. It is moved aside whole, not removed:
  // what it holds is someone's.
  const std::string aside = freshName(name + ".set-aside-");
  if (::renameat(dir, name.c_str(), dir, aside.c_str()) != 0) {
    const int err = errno;
    return fileError(err, "cannot move the folder " + file_.string() + " aside");
  }
  return std::nullopt;
}

// Writes a temporary file beside the target and renames it over the old one; being in the same
// folder, and so normally on the same file system, is what lets the rename replace it in one step.
// The token's form is not checked here, but load() returns only tokens in UUID form.
std::optional<Error> TokenStore::save(const std::string& token) const {
  auto folder = makeFolder(file_.parent_path());
  if (!folder) return folder.error();
  const int dir = folder.value().get();
  const std::string temporary = freshName(".restore-token.");
  const auto temporaryPath = file_.parent_path() / temporary;
  // O_EXCL makes the open fail if the name exists, so no other file is ever overwritten, and mode
  // 0600 holds from the first byte.
  UniqueFd fd(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    const int err = errno;
    return fileError(err, "cannot write " + temporaryPath.string());
  }
  // `failed` keeps the first error number of write, sync and close; each later step runs only
  // while it is 0.
  int failed = platform::writeAll(fd.get(), token + "\n");
  // Synced before the rename, so that after a crash the final name does not stand for contents
  // that never reached the disk.
  if (failed == 0 && ::fsync(fd.get()) != 0) failed = errno;
  // Closing can still report a write error, so it is done by hand before the old token is
  // replaced.
  if (failed == 0) failed = fd.close();
  if (failed != 0) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return fileError(failed, "cannot write " + temporaryPath.string());
  }
  // A folder at the target makes this fail; prepare() is what moves one out of the way.
  if (::renameat(dir, temporary.c_str(), dir, file_.filename().c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, temporary.c_str(), 0);
    return fileError(err, "cannot replace " + file_.string());
  }
  return std::nullopt;
}

// Uses openFolder rather than makeFolder, so forgetting creates nothing and changes no
// permissions. Failures are not reported.
void TokenStore::forget() const {
  auto folder = openFolder(file_.parent_path());
  if (!folder) return;
  const int dir = folder.value().get();
  const std::string name = file_.filename().string();
  struct stat st {};
  // A symbolic link is judged and removed as itself; the file it points to stays.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
    ::unlinkat(dir, name.c_str(), 0);
}

}  // namespace dovrin::platform::portal
