// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace dovrin::platform {

// An error from the platform. The description is what reaches the host, so a
// backend makes it say what failed and where.
struct Error {
  std::int64_t code = 0;
  std::string description;
};

// An error of a system call: `errnum` (an errno) and its text after `what`,
// as in "cannot open /dev/video0: Permission denied".
Error systemError(int errnum, const std::string& what);

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace dovrin::platform
