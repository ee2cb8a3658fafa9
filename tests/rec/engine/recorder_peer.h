// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>

#include "rec/engine/recorder.h"

namespace dovrin::rec::test {

// Reaches the parts of a Recorder that only its own queues and timers use,
// so tests can run a tick by hand and read the fields it changed.
class RecorderPeer {
 public:
  static double now(Recorder& r) { return r.now(); }
  static void tick(Recorder& r) { r.tick(); }
  static platform::PixelBufferRef scaled(Recorder& r, const platform::PixelBufferRef& frame) { return r.scaled(frame); }

  // A reading of the mutable fields. Those under `lock` are read under it;
  // `written`, `finished` and `pool` belong to `wq`, so call this on `wq` or
  // while `wq` is idle.
  struct Snapshot {
    bool hasLast = false;
    std::int64_t fresh = 0;
    std::int64_t written = 0;
    bool paused = false;
    double pausedTotal = 0;
    double pausedAt = 0;
    std::optional<double> t0;
    bool hasStream = false;
    bool hasTimer = false;
    bool finished = false;
    bool hasPool = false;
  };
  static Snapshot snapshot(Recorder& r) {
    Snapshot s;
    {
      platform::MutexLocker guard(r.lock);
      s.hasLast = r.last != nullptr;
      s.fresh = r.fresh;
      s.paused = r.paused;
      s.pausedTotal = r.pausedTotal;
      s.pausedAt = r.pausedAt;
      s.t0 = r.t0;
      s.hasTimer = r.timer != nullptr;
    }
    s.hasStream = r.stream != nullptr;
    s.written = r.written;
    s.finished = r.finished;
    s.hasPool = r.pool != nullptr;
    return s;
  }
};

}  // namespace dovrin::rec::test
