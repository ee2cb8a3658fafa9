// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Owners of the PipeWire handles that the screen stream and the cameras hold:
// one small type per kind.
// Objects that belong to a running thread loop are dropped with its lock held
// or after it has stopped.

#include <pipewire/pipewire.h>

#include <memory>

namespace dovrin::platform::pipewire {

template <auto Free>
struct Freer {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

inline void stopAndDestroy(pw_thread_loop* loop) {
  pw_thread_loop_stop(loop);
  pw_thread_loop_destroy(loop);
}
inline void disconnectCore(pw_core* core) {
  pw_core_disconnect(core);
}
template <typename T>
void destroyProxy(T* proxy) {
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(proxy));
}

using ThreadLoop = std::unique_ptr<pw_thread_loop, Freer<stopAndDestroy>>;
using Context = std::unique_ptr<pw_context, Freer<pw_context_destroy>>;
using Core = std::unique_ptr<pw_core, Freer<disconnectCore>>;
using Registry = std::unique_ptr<pw_registry, Freer<destroyProxy<pw_registry>>>;
using PortProxy = std::unique_ptr<pw_port, Freer<destroyProxy<pw_port>>>;
using Stream = std::unique_ptr<pw_stream, Freer<pw_stream_destroy>>;

// A listener registration, removed when dropped: declare it after the object
// it listens to, so it goes first.
class Hook {
 public:
  Hook() = default;
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;
  ~Hook() { remove(); }
  spa_hook* get() { return &hook_; }
  // Removes the registration before its object goes, when the object is
  // dropped in an order of its own; with the loop locked, like any.
  void remove() {
    if (spa_list_is_initialized(&hook_.link)) spa_hook_remove(&hook_);
    hook_ = {};
  }

 private:
  spa_hook hook_{};
};

// Holds a thread loop's lock for its lifetime.
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;
  ~LoopLock() { pw_thread_loop_unlock(loop_); }

 private:
  pw_thread_loop* loop_;
};

}  // namespace dovrin::platform::pipewire
