// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/file/file_output.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/io.h"

namespace dovrin::platform::file {
namespace {

Error createError(const std::filesystem::path& path, int err) {
  std::string reason = std::strerror(err);
  if (err == ENOENT && path.has_parent_path()) {
    std::error_code ec;
    if (!std::filesystem::exists(path.parent_path(), ec))
      reason = "folder " + path.parent_path().string() + " does not exist";
  }
  return Error{"cannot create " + path.string() + ": " + reason};
}

}  // namespace

Result<std::unique_ptr<OutputFile>> FileOutput::create(const std::filesystem::path& path) {
  // Non-blocking so that a FIFO without a reader fails here instead of hanging.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd.valid()) return createError(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return createError(path, errno);
  if (!S_ISREG(st.st_mode)) return Error{"cannot create " + path.string() + ": not a regular file"};
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return createError(path, errno);
  std::unique_ptr<FileOutput> out(new FileOutput(path, std::move(fd)));
  out->device_ = st.st_dev;
  out->inode_ = st.st_ino;
  return std::unique_ptr<OutputFile>(std::move(out));
}

FileOutput::FileOutput(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

std::optional<Error> FileOutput::append(std::span<const std::span<const std::uint8_t>> parts) {
  std::vector<iovec> left;
  left.reserve(parts.size());
  for (const auto& p : parts)
    if (!p.empty()) left.push_back({const_cast<std::uint8_t*>(p.data()), p.size()});
  std::size_t first = 0;
  while (first < left.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd_.get(), left.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return writeFailure(errno);
    }
    // A short write (a signal, a disk filling up) goes on from where it stopped.
    auto done = static_cast<std::size_t>(n);
    while (first < left.size() && done >= left[first].iov_len) done -= left[first++].iov_len;
    if (first < left.size()) {
      left[first].iov_base = static_cast<std::uint8_t*>(left[first].iov_base) + done;
      left[first].iov_len -= done;
    }
  }
  return std::nullopt;
}

std::optional<Error> FileOutput::overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return writeFailure(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::optional<Error> FileOutput::sync() {
  if (::fdatasync(fd_.get()) != 0) return writeFailure(errno);
  return std::nullopt;
}

std::optional<Error> FileOutput::close() {
  if (auto gone = goneFromPath()) return gone;
  if (const int err = fd_.close(); err != 0) return systemError(err, "cannot close " + path_.string());
  return std::nullopt;
}

Error FileOutput::writeFailure(int err) const {
  return Error{"cannot write " + path_.string() + ": " + std::strerror(err)};
}

// A finished file that is no longer at its path is lost to whoever asked for it.
std::optional<Error> FileOutput::goneFromPath() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    if (st.st_dev == device_ && st.st_ino == inode_) return std::nullopt;
    return Error{"cannot finish " + path_.string() + ": another file took its place while recording"};
  }
  const int err = errno;
  std::string reason = std::strerror(err);
  if (err == ENOENT) {
    std::error_code ec;
    const bool folderThere = !path_.has_parent_path() || std::filesystem::exists(path_.parent_path(), ec);
    reason = folderThere ? "the file was removed while recording"
                         : "its folder " + path_.parent_path().string() + " was removed while recording";
  }
  return Error{"cannot finish " + path_.string() + ": " + reason};
}

}  // namespace dovrin::platform::file
