// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace dovrin::platform {

// What the logic tells errors apart by. The code says only what a caller acts
// on; what failed and why (an errno's text, the X server's, the portal's) is
// in the description.
enum class ErrorCode {
  failed,             // anything the caller only reports: the host hears "failed"
  userDeclined,       // the user declined to share the screen: the host hears "denied", a kept consent is forgotten
  otherScreenShared,  // a kept consent shares another screen than the one asked for: the user is asked again
};

// An error from the platform. The description is what reaches the host, so a
// backend makes it say what failed and where.
struct Error {
  explicit Error(std::string what) : description(std::move(what)) {}
  Error(ErrorCode c, std::string what) : code(c), description(std::move(what)) {}

  ErrorCode code = ErrorCode::failed;
  std::string description;
};

// An error of a system call: `what` and the text of `errnum` (an errno), as in
// "cannot open /dev/video0: Permission denied".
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
