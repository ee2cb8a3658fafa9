#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/error.h"
#include "platform/linux/media/av_handles.h"

namespace dovrin::platform::media {

// The output file, written through our own descriptor rather than a URL, so
// that no part of the path is taken for a protocol name and every failure
// carries the errno of the call that failed.
class FileOutput {
 public:
  // Creates (or truncates) a regular file at `path`.
  static Result<std::unique_ptr<FileOutput>> create(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  // The I/O context a muxer writes through; seekable.
  AVIOContext* io() const { return io_.get(); }
  // Flushes and closes the file; the error says what failed.
  std::optional<Error> close();

  // An error that names this file: "cannot <what> <path>: <reason>".
  Error failure(const char* what, int avError) const;

 private:
  FileOutput(std::filesystem::path path, UniqueFd fd);

  static int writePacket(void* opaque, std::uint8_t* buf, int size);  // FFmpeg 5 wants it non-const
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

  std::filesystem::path path_;
  UniqueFd fd_;
  IoContextPtr io_;
};

}  // namespace dovrin::platform::media
