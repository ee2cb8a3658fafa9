// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/dispatch.h"
#include "platform/linux/pipewire/screen_stream.h"
#include "platform/linux/portal/portal.h"
#include "platform/linux/portal/token_store.h"
#include "platform/linux/wayland/frame_copy.h"
#include "platform/linux/wayland/outputs.h"
#include "platform/mutex.h"
#include "platform/output_slot.h"
#include "platform/picture_history.h"
#include "platform/screen.h"

namespace dovrin::platform::wayland {

using pipewire::ScreenStream;
using portal::ScreenCastPortal;
using portal::SharedStream;
using portal::TokenStore;

// The stream of the portal session whose place on the desktop is `output`'s;
// else the one stream that does not say where it lies and whose size, when
// given, is the output's in logical or in device pixels.
std::optional<SharedStream> streamFor(const std::vector<SharedStream>& streams, const Output& output);

// A capture stream through the ScreenCast portal. Start and stop run as tasks
// of its serial queue; frames arrive on the PipeWire thread whenever the
// compositor has a new picture, and once started they are handed on one per
// frame interval, on the grid of frames the consumer starts in the start
// completion.
class CaptureStream final : public Stream, public std::enable_shared_from_this<CaptureStream> {
 public:
  // `output` is the display of the filter, none when it is not there.
  CaptureStream(std::shared_ptr<Dispatch> dispatch, ContentFilter filter, StreamConfiguration configuration,
                std::weak_ptr<StreamDelegate> delegate, std::optional<Output> output);
  ~CaptureStream() override;

  std::optional<Error> addStreamOutput(std::weak_ptr<StreamOutput> output, std::int64_t outputType,
                                       std::shared_ptr<SerialQueue> queue) override;
  void startCapture(CompletionWithError completion) override;
  void stopCapture(CompletionWithError completion) override;

 private:
  std::optional<Error> begin();
  // The portal's stream of the output to record: from the kept consent when it
  // covers that output, else from the user's choice in the desktop's dialog.
  Result<SharedStream> shareOutput(const TokenStore& store);
  Result<SharedStream> startSharing(const TokenStore& store, const ScreenCastPortal::StartOptions& options);
  // Waits until the first picture arrives or the stream ends, at most `limit`.
  void awaitFirstFrame(std::chrono::milliseconds limit) DOVRIN_EXCLUDES(flowMutex_);
  void markFlowing() DOVRIN_EXCLUDES(flowMutex_);
  void end();
  // The pictures a second the recording takes, as PipeWire writes a rate; none when unbounded.
  std::optional<spa_fraction> maxRate() const;
  void ended(const std::string& reason);
  void frameArrived(const SourceImage& image);
  PixelBufferRef freeBuffer();
  void startPacing();
  // Waits a picture for the next frame moment, or delivers it at once while not paced.
  void passOn(PixelBufferRef picture);
  // The oldest picture waiting, taken out; null when none waits.
  PixelBufferRef takeOldestWaiting();
  void handOver();
  void deliver(Sample sample);

  std::shared_ptr<Dispatch> dispatch_;
  const ContentFilter filter_;
  const StreamConfiguration config_;
  const std::weak_ptr<StreamDelegate> delegate_;
  const std::optional<Output> output_;
  const std::shared_ptr<SerialQueue> queue_;

  OutputSlot outputs_;

  // Touched only on queue_.
  enum class State { created, running, ended } state_ = State::created;
  std::unique_ptr<ScreenCastPortal> portal_;  // outlives the capture, which polls its bus
  std::unique_ptr<ScreenStream> capture_;
  std::shared_ptr<TimerSource> pacing_;
  double gridStart_ = 0;          // when frame 0 was due, as the dispatch's clock tells it
  double frameSeconds_ = 0;       // the frames' interval
  std::int64_t servedFrame_ = 0;  // the frame the last picture handed on was meant for

  Mutex waitingMutex_;  // guards waiting_ and paced_
  // Pictures received and not yet handed on, oldest first.
  std::deque<PixelBufferRef> waiting_ DOVRIN_GUARDED_BY(waitingMutex_);
  bool paced_ DOVRIN_GUARDED_BY(waitingMutex_) = false;  // pictures wait for their frame moments

  Mutex flowMutex_;
  ConditionVariable flowChanged_;
  bool flowing_ DOVRIN_GUARDED_BY(flowMutex_) = false;  // a picture arrived or the stream ended

  // Set before the capture starts; then touched only on the PipeWire thread.
  double pointsWide_ = 0;  // the shared screen's logical width
  std::vector<PixelBufferRef> pool_;
  const std::uint64_t producer_ = newPictureProducer();
  std::uint64_t picture_ = 0;  // the number of the last picture delivered
  PictureHistory history_{PictureHistory::kStampedDeltas};
  Placement lastPlacement_;  // where its pixels came from and went
  // What changed since that picture, in image pixels; none when unknown.
  std::optional<std::vector<PixelRect>> damage_;
};

}  // namespace dovrin::platform::wayland
