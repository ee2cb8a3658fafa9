// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace dovrin::platform::portal {

// Whether `text` has the form of the portal's restore tokens: a UUID string
// (8-4-4-4-12 hexadecimal digits), the only form the portal takes back.
bool isRestoreToken(std::string_view text);

// The portal's restore token, kept in the user's state folder
// ($XDG_STATE_HOME/dovrin, else ~/.local/state/dovrin) readable by the user only.
// Only a regular file of the user's, in a folder of the user's, is read, and
// no symbolic link is followed there.
class TokenStore {
 public:
  // The store at the usual place, or none when neither XDG_STATE_HOME nor HOME is set.
  static std::optional<TokenStore> forUser();
  explicit TokenStore(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& file() const { return file_; }
  // The stored token; empty when there is none or what is there is not one
  // the portal would take, so that the desktop asks.
  std::string load() const;
  // Readies the place for a new token before the user is asked, so that a
  // consent is never lost for want of it: makes the folder, private, and sets
  // aside a folder standing where the file goes. An error when the folder is
  // a symbolic link, not a folder, or another user's.
  std::optional<Error> prepare() const;
  // Replaces the token in one step: a reader sees the old or the new one, never part of either.
  std::optional<Error> save(const std::string& token) const;
  // Drops the kept consent; a folder standing at its place is left, as is
  // anything when the state folder is not ours.
  void forget() const;

 private:
  std::filesystem::path file_;
};

}  // namespace dovrin::platform::portal
