#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.h"

namespace dovrin::platform::wayland {

// The portal's restore token, kept in the user's state folder
// ($XDG_STATE_HOME/dovrin, else ~/.local/state/dovrin) readable by the user only.
class TokenStore {
 public:
  // The store at the usual place, or none when neither XDG_STATE_HOME nor HOME is set.
  static std::optional<TokenStore> forUser();
  explicit TokenStore(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& file() const { return file_; }
  // The stored token; empty when there is none.
  std::string load() const;
  // Replaces the token in one step: a reader sees the old or the new one, never part of either.
  std::optional<Error> save(const std::string& token) const;

 private:
  std::filesystem::path file_;
};

}  // namespace dovrin::platform::wayland
