// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/dispatch.h"
#include "platform/linux/x11/connection.h"
#include "platform/linux/x11/frame_pool.h"
#include "platform/linux/x11/notices.h"
#include "platform/linux/x11/scene.h"
#include "platform/linux/x11/shared_memory.h"
#include "platform/output_slot.h"
#include "platform/picture_history.h"
#include "platform/pixel_rect.h"
#include "platform/screen.h"

namespace dovrin::platform::x11 {

// A capture stream with a connection of its own. Everything after
// construction runs as tasks of its serial queue, paced by a timer of the
// minimum frame interval.
class CaptureStream final : public Stream, public std::enable_shared_from_this<CaptureStream> {
 public:
  CaptureStream(std::shared_ptr<Dispatch> dispatch, ContentFilter filter, StreamConfiguration configuration,
                std::weak_ptr<StreamDelegate> delegate);
  ~CaptureStream() override;

  std::optional<Error> addStreamOutput(std::weak_ptr<StreamOutput> output, std::int64_t outputType,
                                       std::shared_ptr<SerialQueue> queue) override;
  void startCapture(CompletionWithError completion) override;
  void stopCapture(CompletionWithError completion) override;

 private:
  std::optional<Error> begin();
  std::optional<Error> beginDisplay(const DisplayFilter& f);
  std::optional<Error> beginWindow(const WindowFilter& f);
  std::optional<Error> checkPixelLayout(std::uint8_t depth) const;
  void startTimer();
  void end();
  void tick();
  void stopWithError(Error error);
  // Reads the events that came since the last tick; an error ends the stream.
  std::optional<Error> drainEvents();
  // The consumer has said it takes no new picture before the next tick.
  bool consumerBusy() const;
  void captureFrame();
  // Takes the damage that came since the last picture, in the damaged
  // drawable's coordinates; none when the server cannot say where it is.
  std::optional<std::vector<PixelRect>> takeDamage();
  // The areas of the frame to read again: the damage and the pointer, old and
  // new, merged into a few; none when reading everything is the better deal.
  std::optional<std::vector<PixelRect>> changedAreas(const std::vector<PixelRect>& damage, PixelRect destination) const;
  // Reads `source` of the drawable into `destination` of the frame, scaled when the sizes differ.
  bool readInto(xcb_drawable_t drawable, PixelRect source, const FramePool::Lease& lease, PixelRect destination);
  // Brings the frame, which held picture `held`, up to the last picture, then reads `changed` afresh.
  bool readChanged(xcb_drawable_t drawable, PixelRect source, const FramePool::Lease& lease, PixelRect destination,
                   std::uint64_t held, const std::vector<PixelRect>& changed);
  // Reads the frame's area `into` from `source` (its size) of the drawable.
  bool readArea(xcb_drawable_t drawable, PixelRect source, const FramePool::Lease& lease, const PixelRect& into);
  // `source` of the drawable as contiguous rows, through shared memory when there is some.
  const std::uint8_t* fetchPixels(xcb_drawable_t drawable, PixelRect source, bool shared,
                                  Reply<xcb_get_image_reply_t>& plain);
  void deliverPicture(FramePool::Lease lease, std::optional<std::vector<PixelRect>> changed);
  void fetchPointer();
  bool pointerMoved() const;
  // Where the pointer as last fetched lands in the frame; none when it is not drawn there.
  std::optional<PixelRect> pointerArea(PixelRect source, PixelRect destination) const;
  void drawPointer(PixelBuffer& frame, PixelRect source, PixelRect destination);
  void deliver(Sample sample);
  Sample statusSample(FrameStatus status) const;

  std::shared_ptr<Dispatch> dispatch_;
  const ContentFilter filter_;
  const StreamConfiguration config_;
  const std::weak_ptr<StreamDelegate> delegate_;
  const std::shared_ptr<SerialQueue> queue_;

  OutputSlot outputs_;

  // Touched only on queue_.
  enum class State { created, running, ended } state_ = State::created;
  // Declared before what uses it, so that it is destroyed after them: a
  // stream let go while running frees its scene on a live connection.
  std::unique_ptr<Connection> conn_;
  std::shared_ptr<TimerSource> timer_;
  std::unique_ptr<ExcludingScene> scene_;
  std::unique_ptr<FramePool> pool_;
  std::shared_ptr<SharedMemory> staging_;
  xcb_shm_seg_t stagingSegment_ = 0;
  xcb_damage_damage_t damage_ = 0;
  xcb_xfixes_region_t damageRegion_ = 0;  // receives the damage taken, to learn where it was
  xcb_window_t window_ = 0;               // the captured window; 0 for a display
  PixelRect area_;                        // root coordinates of what is captured; empty when none of it is the display
  std::optional<PixelRect> destination_;  // where area_ lands in the frame; the rest is black
  std::uint16_t border_ = 0;
  bool mapped_ = true;
  bool dirty_ = true;      // something changed since the last complete frame
  bool wholeNext_ = true;  // the next frame is read whole: the damage does not tell all that changed
  const std::uint64_t producer_ = newPictureProducer();
  std::uint64_t picture_ = 0;        // the number of the last picture delivered
  std::vector<std::uint64_t> held_;  // the picture each pool buffer holds; 0 when none whole
  PictureHistory history_{16};
  PixelBufferRef previous_;  // the last picture delivered, what a reused buffer is brought up to
  bool damagedThisTick_ = false;
  bool settling_ = false;  // redirected windows have not yet repainted
  int settleTicks_ = 0;
  double settleDeadline_ = 0;
  struct Pointer {
    std::int32_t x = 0, y = 0;
    std::uint32_t serial = 0;
    bool operator==(const Pointer&) const = default;
  };
  std::optional<Pointer> drawnPointer_;
  std::optional<PixelRect> drawnPointerArea_;          // where it was drawn in the last picture
  Reply<xcb_xfixes_get_cursor_image_reply_t> cursor_;  // the pointer as this tick found it
  FailedReads readFailures_;
};

}  // namespace dovrin::platform::x11
