#include "platform/linux/wayland/token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/io.h"
#include "platform/linux/wayland/bus_handles.h"

namespace dovrin::platform::wayland {
namespace {

constexpr std::size_t kLongestToken = 4096;

Error fileError(const std::string& what, const std::filesystem::path& p, int err) {
  return Error{1, what + " " + p.string() + ": " + std::strerror(err)};
}

}  // namespace

std::optional<TokenStore> TokenStore::forUser() {
  std::filesystem::path base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
    base = state;
  else if (const char* home = std::getenv("HOME"); home && home[0])
    base = std::filesystem::path(home) / ".local" / "state";
  else
    return std::nullopt;
  return TokenStore(base / "dovrin" / "screencast-restore-token");
}

std::string TokenStore::load() const {
  std::ifstream in(file_);
  std::string token;
  if (!in || !std::getline(in, token) || token.size() > kLongestToken) return {};
  return token;
}

std::optional<Error> TokenStore::save(const std::string& token) const {
  const auto folder = file_.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error{1, "cannot make " + folder.string() + ": " + ec.message()};
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  std::string pattern = (folder / ".restore-token.XXXXXX").string();
  UniqueFd fd(mkostemp(pattern.data(), O_CLOEXEC));  // made with mode 0600
  if (!fd.valid()) return fileError("cannot write", pattern, errno);
  const std::filesystem::path temporary = pattern;
  int failed = platform::writeAll(fd.get(), token + "\n");
  if (failed == 0 && fsync(fd.get()) != 0) failed = errno;
  if (failed != 0) {
    std::filesystem::remove(temporary, ec);
    return fileError("cannot write", temporary, failed);
  }
  fd.reset();
  if (std::rename(temporary.c_str(), file_.c_str()) != 0) {
    const int err = errno;
    std::filesystem::remove(temporary, ec);
    return fileError("cannot replace", file_, err);
  }
  return std::nullopt;
}

}  // namespace dovrin::platform::wayland
