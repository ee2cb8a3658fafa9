// SPDX-License-Identifier: GPL-2.0-or-later
// Start, stop and the end of a recording.
#include <algorithm>
#include <system_error>

#include "rec/engine/recorder.h"
#include "rec/events.h"

namespace dovrin::rec {

using namespace platform;

void Recorder::start(CaptureService& service, const ContentFilter& filter, const StreamConfiguration& cfg) {
  auto opened = service.makeStream(filter, cfg, weak_from_this());
  if (auto refused = opened->addStreamOutput(weak_from_this(), kStreamOutputTypeScreen, q))
    failWithoutFile("failed", refused->description);
  stream = opened;
  opened->startCapture([self = shared_from_this()](std::optional<Error> error) { self->captureStarted(error); });
}

void Recorder::captureStarted(const std::optional<Error>& error) {
  if (error) failWithoutFile(error->code == ErrorCode::userDeclined ? "denied" : "failed", error->description);
  if (!writer->startWriting()) failWithoutFile("failed", optionalRendering(writer->error()));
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
  if (written > 0) return finishFile(seconds);

  // A file without a frame is no video: the capture goes on until its first
  // picture, which becomes frame 0, or until none can come.
  stopSeconds = seconds;
  firstFrameDeadline = now() + kFirstFrameWait;
  firstFrameWait =
      dispatch_->repeatingTimer(wq, timerInterval(fps), [self = shared_from_this()] { self->awaitFirstFrame(); });
}

void Recorder::awaitFirstFrame() {
  if (!firstFrameWait) return;  // a firing that was on its way when the wait ended
  PixelBufferRef frame;
  bool sessionBegun = false;
  bool ended = false;
  {
    platform::MutexLocker guard(lock);
    frame = last;
    sessionBegun = t0.has_value();
    ended = streamEnded;
  }
  // The picture stands for the recording up to the stop, as at the start of any recording.
  if (frame && sessionBegun)
    appendDue(frame, std::max<std::int64_t>(0, static_cast<std::int64_t>(static_cast<double>(fps) * stopSeconds)));
  if (written == 0 && !ended && now() < firstFrameDeadline) return;

  firstFrameWait->cancel();
  firstFrameWait.reset();
  if (written > 0) return finishFile(stopSeconds);
  failWithoutFile("failed", ended ? "nothing was captured: the capture ended before its first picture"
                                  : "nothing was captured: no picture came within 2 seconds of the stop");
}

void Recorder::finishFile(double seconds) {
  if (stream) stream->stopCapture([](std::optional<Error>) {});  // the file is finished whatever it answers
  input->markAsFinished();
  writer->finishWriting([self = shared_from_this(), seconds] { self->fileFinished(seconds); });
}

void Recorder::fileFinished(double seconds) {
  if (writer->status() != WriterStatus::completed) {
    if (writerFailureReported) endProcess(2);  // its line went out when it happened
    fail("failed", optionalRendering(writer->error()));
  }
  std::int64_t received = 0;
  {
    platform::MutexLocker guard(lock);
    received = fresh;
  }
  // The one read of `written` off `wq`: this runs on the writer's thread. The
  // stop sequence set `finished` on `wq` before asking the writer to finish,
  // so nothing appends any more, and the writer's lock orders the last
  // increment before this completion.
  endProcess(0,
             Json{{"ev", "done"}, {"frames", written}, {"fresh", received}, {"seconds", seconds}, {"w", w}, {"h", h}});
}

void Recorder::failWithoutFile(const std::string& code, const std::string& msg) {
  std::error_code ignored;
  std::filesystem::remove(out, ignored);
  fail(code, msg);
}

void Recorder::streamDidStopWithError(Stream&, const Error& error) {
  {
    platform::MutexLocker guard(lock);
    streamEnded = true;
  }
  emit(Json{{"ev", "error"}, {"code", "failed"}, {"msg", error.description}});
  stop();
}

}  // namespace dovrin::rec
