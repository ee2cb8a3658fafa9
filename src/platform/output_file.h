// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "platform/error.h"

namespace dovrin::platform {

// The file the MP4 writer fills: written at its end, a few bytes rewritten in
// place. The platform makes it, so the writer never touches a file system.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // Where it is, for the errors that name it.
  virtual const std::filesystem::path& path() const = 0;
  // Appends the parts, in order, at the end of the file.
  virtual std::optional<Error> append(std::span<const std::span<const std::uint8_t>> parts) = 0;
  virtual std::optional<Error> overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  // Makes what was written so far survive a power cut.
  virtual std::optional<Error> sync() = 0;
  // Closes the file; the error says what failed, also when the file is no
  // longer at its path (removed, or its folder removed, while written).
  virtual std::optional<Error> close() = 0;
};

// Creates (or truncates) the file at `path`, or says why it cannot.
using OutputFileMaker = std::function<Result<std::unique_ptr<OutputFile>>(const std::filesystem::path& path)>;

}  // namespace dovrin::platform
