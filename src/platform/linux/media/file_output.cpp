#include "platform/linux/media/file_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/io.h"

namespace dovrin::platform::media {
namespace {

constexpr int kIoBufferSize = 256 * 1024;

Error createError(const std::filesystem::path& path, int err) {
  std::string reason = std::strerror(err);
  if (err == ENOENT && path.has_parent_path()) {
    std::error_code ec;
    if (!std::filesystem::exists(path.parent_path(), ec))
      reason = "folder " + path.parent_path().string() + " does not exist";
  }
  return Error{err, "cannot create " + path.string() + ": " + reason};
}

}  // namespace

Result<std::unique_ptr<FileOutput>> FileOutput::create(const std::filesystem::path& path) {
  // Non-blocking so that a FIFO without a reader fails here instead of hanging.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd.valid()) return createError(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return createError(path, errno);
  if (!S_ISREG(st.st_mode)) return Error{EINVAL, "cannot create " + path.string() + ": not a regular file"};
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return createError(path, errno);

  std::unique_ptr<FileOutput> out(new FileOutput(path, std::move(fd)));
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
  if (!buffer) return Error{ENOMEM, "cannot create " + path.string() + ": out of memory"};
  out->io_.reset(
      avio_alloc_context(buffer, kIoBufferSize, 1, out.get(), nullptr, &FileOutput::writePacket, &FileOutput::seek));
  if (!out->io_) {
    av_free(buffer);
    return Error{ENOMEM, "cannot create " + path.string() + ": out of memory"};
  }
  return out;
}

FileOutput::FileOutput(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

int FileOutput::writePacket(void* opaque, std::uint8_t* buf, int size) {
  auto* self = static_cast<FileOutput*>(opaque);
  const int e = writeAll(self->fd_.get(), std::span<const std::uint8_t>(buf, static_cast<std::size_t>(size)));
  return e ? AVERROR(e) : size;
}

std::int64_t FileOutput::seek(void* opaque, std::int64_t offset, int whence) {
  auto* self = static_cast<FileOutput*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(self->fd_.get(), &st) == 0 ? st.st_size : AVERROR(errno);
  }
  const off_t at = ::lseek(self->fd_.get(), offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

std::optional<Error> FileOutput::close() {
  avio_flush(io_.get());
  if (io_->error < 0) return failure("cannot write", io_->error);
  if (const int err = fd_.close(); err != 0) return failure("cannot close", AVERROR(err));
  return std::nullopt;
}

Error FileOutput::failure(const char* what, int avError) const {
  const std::int64_t code = avError < 0 && avError > -4096 ? -avError : avError;
  return Error{code, std::string(what) + " " + path_.string() + ": " + avErrorText(avError)};
}

}  // namespace dovrin::platform::media
