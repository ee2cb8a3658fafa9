// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/screen.h"
#include "platform/sim/dispatch.h"

namespace dovrin::platform::sim {

// A sample of the screen output with the given frame status.
Sample screenSample(PixelBufferRef image, FrameStatus status = FrameStatus::complete);

class SimStream;

// A scripted screen capture service. Callbacks that the real service runs on
// its own threads run here as events of the ManualDispatch.
class SimCaptureService final : public CaptureService {
 public:
  explicit SimCaptureService(std::shared_ptr<ManualDispatch> dispatch) : dispatch_(std::move(dispatch)) {}

  // The answer to the content query; `delay` nullopt means no answer ever comes.
  struct ContentAnswer {
    std::optional<ShareableContent> content;
    std::optional<Error> error;
    std::optional<double> delay = 0.0;
  };

  // Script.
  bool permitted = true;
  bool requestAnswer = true;
  ContentAnswer answer;
  std::uint32_t mainDisplay = 1;
  std::map<std::uint32_t, Rect> bounds;
  std::map<std::uint32_t, DisplayMode> modes;  // a display missing here has no mode
  // What the next stream is made to do.
  std::optional<Error> refuseOutput;
  std::optional<Error> startError;
  double startDelay = 0;

  // Record.
  int contentQueries = 0;
  std::vector<std::shared_ptr<SimStream>> streams;

  bool preflightScreenCaptureAccess() override { return permitted; }
  bool requestScreenCaptureAccess() override { return requestAnswer; }
  void getShareableContent(
      bool excludeDesktopWindows, bool onScreenWindowsOnly,
      std::function<void(std::optional<ShareableContent>, std::optional<Error>)> completion) override;
  std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                     std::weak_ptr<StreamDelegate> delegate) override;
  std::uint32_t mainDisplayID() override { return mainDisplay; }
  Rect displayBounds(std::uint32_t displayID) override;
  std::optional<DisplayMode> displayMode(std::uint32_t displayID) override;

  bool lastExcludedDesktopWindows = true;
  bool lastOnScreenOnly = false;

 private:
  std::shared_ptr<ManualDispatch> dispatch_;
};

class SimStream final : public Stream {
 public:
  SimStream(std::shared_ptr<ManualDispatch> dispatch, ContentFilter f, StreamConfiguration c,
            std::weak_ptr<StreamDelegate> d)
      : filter(std::move(f)), configuration(std::move(c)), delegate(std::move(d)), dispatch_(std::move(dispatch)) {}

  // Record.
  ContentFilter filter;
  StreamConfiguration configuration;
  std::weak_ptr<StreamDelegate> delegate;
  std::weak_ptr<StreamOutput> output;
  std::int64_t outputType = -1;
  std::shared_ptr<SerialQueue> queue;
  int startCalls = 0;
  int stopCalls = 0;

  // Script.
  std::optional<Error> refuseOutput;
  std::optional<Error> startError;
  double startDelay = 0;
  std::optional<Error> stopError;

  std::optional<Error> addStreamOutput(std::weak_ptr<StreamOutput> o, std::int64_t type,
                                       std::shared_ptr<SerialQueue> q) override;
  void startCapture(CompletionWithError completion) override;
  void stopCapture(CompletionWithError completion) override;

  // Delivers a sample to the output as a task of its queue.
  void deliver(Sample sample, std::int64_t type = kStreamOutputTypeScreen);
  // The stream stops on its own: the delegate hears of it at once.
  void stopWithError(Error error);

 private:
  std::shared_ptr<ManualDispatch> dispatch_;
};

}  // namespace dovrin::platform::sim
