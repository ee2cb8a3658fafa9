// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/sim/screen.h"

namespace dovrin::platform::sim {

Sample screenSample(PixelBufferRef image, FrameStatus status) {
  Sample s;
  s.attachments = std::vector<FrameInfo>{FrameInfo{{kFrameInfoStatus, static_cast<std::int64_t>(status)}}};
  s.imageBuffer = std::move(image);
  return s;
}

void SimCaptureService::getShareableContent(
    bool excludeDesktopWindows, bool onScreenWindowsOnly,
    std::function<void(std::optional<ShareableContent>, std::optional<Error>)> completion) {
  ++contentQueries;
  lastExcludedDesktopWindows = excludeDesktopWindows;
  lastOnScreenOnly = onScreenWindowsOnly;
  if (!answer.delay) return;  // the service never answers
  dispatch_->after(*answer.delay, [completion = std::move(completion), a = answer] { completion(a.content, a.error); });
}

std::shared_ptr<Stream> SimCaptureService::makeStream(const ContentFilter& filter,
                                                      const StreamConfiguration& configuration,
                                                      std::weak_ptr<StreamDelegate> delegate) {
  auto s = std::make_shared<SimStream>(dispatch_, filter, configuration, std::move(delegate));
  s->refuseOutput = refuseOutput;
  s->startError = startError;
  s->startDelay = startDelay;
  streams.push_back(s);
  return s;
}

Rect SimCaptureService::displayBounds(std::uint32_t displayID) {
  auto it = bounds.find(displayID);
  return it == bounds.end() ? Rect{} : it->second;
}

std::optional<DisplayMode> SimCaptureService::displayMode(std::uint32_t displayID) {
  auto it = modes.find(displayID);
  if (it == modes.end()) return std::nullopt;
  return it->second;
}

std::optional<Error> SimStream::addStreamOutput(std::weak_ptr<StreamOutput> o, std::int64_t type,
                                                std::shared_ptr<SerialQueue> q) {
  if (refuseOutput) return refuseOutput;
  output = std::move(o);
  outputType = type;
  queue = std::move(q);
  return std::nullopt;
}

void SimStream::startCapture(CompletionWithError completion) {
  ++startCalls;
  dispatch_->after(startDelay, [completion = std::move(completion), e = startError] { completion(e); });
}

void SimStream::stopCapture(CompletionWithError completion) {
  ++stopCalls;
  dispatch_->after(0, [completion = std::move(completion), e = stopError] { completion(e); });
}

void SimStream::deliver(Sample sample, std::int64_t type) {
  if (!queue) return;
  queue->async([this, o = output, sample = std::move(sample), type] {
    if (auto out = o.lock()) out->streamDidOutputSample(*this, sample, type);
  });
}

void SimStream::stopWithError(Error error) {
  if (auto d = delegate.lock()) d->streamDidStopWithError(*this, error);
}

}  // namespace dovrin::platform::sim
