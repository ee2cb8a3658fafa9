// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <type_traits>

namespace dovrin::platform::x11 {

// xcb hands out replies, errors and events as malloc'd blocks.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;
using ErrorReply = Reply<xcb_generic_error_t>;
using Event = Reply<xcb_generic_event_t>;

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
// Disconnecting is right even after a failed connect: xcb then returns an
// error object that must still be released.
using ConnectionPtr = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

// Collects the reply of `cookie` with `fn` (an xcb_*_reply function). The
// error, if any, goes to `error` when given and is freed otherwise.
template <class Fn, class Cookie>
auto takeReply(xcb_connection_t* c, Fn fn, Cookie cookie, ErrorReply* error = nullptr) {
  xcb_generic_error_t* e = nullptr;
  using R = std::remove_pointer_t<decltype(fn(c, cookie, &e))>;
  Reply<R> r(fn(c, cookie, &e));
  ErrorReply owned(e);
  if (error) *error = std::move(owned);
  return r;
}

// The error of a checked request without reply, or null.
inline ErrorReply checkRequest(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  return ErrorReply(xcb_request_check(c, cookie));
}

}  // namespace dovrin::platform::x11
