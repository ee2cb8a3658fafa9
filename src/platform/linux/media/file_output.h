// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/error.h"
#include "platform/linux/media/av_handles.h"
#include "platform/linux/media/mp4_muxer.h"
#include "platform/unique_fd.h"

namespace dovrin::platform::media {

// The output file, written through our own descriptor rather than a URL, so
// that no part of the path is taken for a protocol name and every failure
// carries the errno of the call that failed. Unbuffered: what the muxer hands
// over is in the file when the call returns, so a crash of ours loses nothing
// of it.
class FileOutput : public MuxerFile {
 public:
  // Creates (or truncates) a regular file at `path`.
  static Result<std::unique_ptr<FileOutput>> create(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  std::optional<Error> append(std::span<const std::span<const std::uint8_t>> parts) override;
  std::optional<Error> overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  std::optional<Error> sync() override;
  // Closes the file; the error says what failed, also when the file is no
  // longer at its path (removed, or its folder removed, while written).
  std::optional<Error> close();

  // An error that names this file: "cannot <what> <path>: <reason>".
  Error failure(const char* what, int avError) const;

 private:
  FileOutput(std::filesystem::path path, UniqueFd fd);
  Error writeFailure(int err) const;
  std::optional<Error> goneFromPath() const;

  std::filesystem::path path_;
  UniqueFd fd_;
  dev_t device_ = 0;  // of the file created, to tell it from whatever is at the path later
  ino_t inode_ = 0;
};

}  // namespace dovrin::platform::media
