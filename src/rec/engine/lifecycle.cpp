// Start, stop and the end of a recording.
#include "rec/engine/recorder.h"
#include "rec/events.h"

namespace dovrin::rec {

using namespace platform;

void Recorder::start(CaptureService& service, const ContentFilter& filter, const StreamConfiguration& cfg) {
  auto opened = service.makeStream(filter, cfg, weak_from_this());
  if (auto refused = opened->addStreamOutput(weak_from_this(), kStreamOutputTypeScreen, q))
    fail("failed", refused->description);
  stream = opened;
  opened->startCapture([self = shared_from_this()](std::optional<Error> error) { self->captureStarted(error); });
}

void Recorder::captureStarted(const std::optional<Error>& error) {
  if (error) fail(error->code == kUserDeclinedCode ? "denied" : "failed", error->description);
  if (!writer->startWriting()) fail("failed", optionalRendering(writer->error()));
  writer->startSessionAtSourceTime(MediaTime{0, 1});
  {
    platform::MutexLocker guard(lock);
    t0 = now();
  }
  emit(Json{{"ev", "started"}, {"w", w}, {"h", h}, {"fps", fps}});
  startPacingTimer();
}

void Recorder::startPacingTimer() {
  auto pacing = dispatch_->repeatingTimer(wq, timerInterval(fps), [self = shared_from_this()] { self->tick(); });
  platform::MutexLocker guard(lock);
  timer = std::move(pacing);
}

void Recorder::stop() {
  wq->async([self = shared_from_this()] { self->runStopSequence(); });
}

void Recorder::runStopSequence() {
  if (finished) return;
  tick();  // every frame still due up to this moment
  finished = true;

  std::shared_ptr<TimerSource> pacing;
  {
    platform::MutexLocker guard(lock);
    pacing = timer;
  }
  if (pacing) pacing->cancel();

  double seconds = 0;  // nothing was recorded if the session never began
  {
    platform::MutexLocker guard(lock);
    // An open pause is not deducted: it counts up to this moment.
    if (t0) seconds = (now() - *t0) - pausedTotal;
  }

  if (stream) stream->stopCapture([](std::optional<Error>) {});  // the file is finished whatever it answers
  input->markAsFinished();
  writer->finishWriting([self = shared_from_this(), seconds] { self->fileFinished(seconds); });
}

void Recorder::fileFinished(double seconds) {
  if (writer->status() != WriterStatus::completed) fail("failed", optionalRendering(writer->error()));
  std::int64_t received = 0;
  {
    platform::MutexLocker guard(lock);
    received = fresh;
  }
  // The one read of `written` off `wq`: this runs on the writer's thread. The
  // stop sequence set `finished` on `wq` before asking the writer to finish,
  // so nothing appends any more, and the writer's lock orders the last
  // increment before this completion.
  emit(Json{{"ev", "done"}, {"frames", written}, {"fresh", received}, {"seconds", seconds}, {"w", w}, {"h", h}});
  exitProcess(0);
}

void Recorder::streamDidStopWithError(Stream&, const Error& error) {
  emit(Json{{"ev", "error"}, {"code", "failed"}, {"msg", error.description}});
  stop();
}

}  // namespace dovrin::rec
