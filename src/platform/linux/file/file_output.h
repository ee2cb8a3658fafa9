// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/error.h"
#include "platform/output_file.h"
#include "platform/unique_fd.h"

namespace dovrin::platform::file {

// The output file, written through our own descriptor rather than a URL, so
// that no part of the path is taken for a protocol name and every failure
// carries the errno of the call that failed. Unbuffered: what the muxer hands
// over is in the file when the call returns, so a crash of ours loses nothing
// of it.
class FileOutput : public OutputFile {
 public:
  // Creates (or truncates) a regular file at `path`.
  static Result<std::unique_ptr<OutputFile>> create(const std::filesystem::path& path);

  const std::filesystem::path& path() const override { return path_; }
  std::optional<Error> append(std::span<const std::span<const std::uint8_t>> parts) override;
  std::optional<Error> overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  std::optional<Error> sync() override;
  std::optional<Error> close() override;

 private:
  FileOutput(std::filesystem::path path, UniqueFd fd);
  Error writeFailure(int err) const;
  std::optional<Error> goneFromPath() const;

  std::filesystem::path path_;
  UniqueFd fd_;
  dev_t device_ = 0;  // of the file created, to tell it from whatever is at the path later
  ino_t inode_ = 0;
};

}  // namespace dovrin::platform::file
