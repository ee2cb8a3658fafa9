// SPDX-License-Identifier: GPL-2.0-or-later
// Fixed-rate pacing and pause accounting: frame k has the presentation time
// k / fps and is appended once the effective time has reached it.
#include "rec/engine/recorder.h"
#include "rec/events.h"

namespace dovrin::rec {

using namespace platform;

double Recorder::now() {
  return dispatch_->now();
}

void Recorder::tick() {
  PixelBufferRef frame;
  bool wasPaused = false;
  std::optional<double> effective;
  {
    platform::MutexLocker guard(lock);
    frame = last;
    wasPaused = paused;
    const double clock = now();
    if (t0) effective = (clock - *t0) - pausedTotal;
  }
  if (finished || writerFailed()) return;
  if (!frame || wasPaused) return;
  // Before the session has begun there is no timeline to place a frame on.
  if (!effective) return;

  // Truncation toward zero, not flooring: a slightly negative time still makes frame 0 due.
  const auto target = static_cast<std::int64_t>(static_cast<double>(fps) * *effective);
  appendDue(frame, target);
  if (written % (2 * fps) == 0) emitStats(*effective);
}

bool Recorder::writerFailed() {
  if (writer->status() != WriterStatus::failed) return false;
  if (!writerFailureReported.exchange(true)) {
    // Said when it happens, not at the stop the host may send much later.
    emit(Json{{"ev", "error"}, {"code", "failed"}, {"msg", optionalRendering(writer->error())}});
    stop();
  }
  return true;
}

void Recorder::appendDue(const PixelBufferRef& frame, std::int64_t target) {
  while (written <= target) {
    if (!input->isReadyForMoreMediaData()) return;  // deferred, not dropped
    const MediaTime time{written, static_cast<std::int32_t>(fps)};
    if (!adaptor->appendPixelBuffer(scaled(frame), time)) return;  // the same index is offered again
    ++written;
  }
}

void Recorder::emitStats(double effective) {
  std::int64_t received = 0;
  {
    platform::MutexLocker guard(lock);
    received = fresh;
  }
  emit(Json{{"ev", "stats"}, {"frames", written}, {"fresh", received}, {"t", effective}});
}

void Recorder::pause() {
  platform::MutexLocker guard(lock);
  if (paused) return;
  paused = true;
  pausedAt = now();
}

void Recorder::resume() {
  platform::MutexLocker guard(lock);
  if (!paused) return;
  paused = false;
  pausedTotal = (now() - pausedAt) + pausedTotal;
}

}  // namespace dovrin::rec
