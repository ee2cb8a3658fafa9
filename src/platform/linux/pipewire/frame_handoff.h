#pragma once

#include <memory>
#include <string>

#include "platform/camera.h"
#include "platform/pixel_buffer.h"

namespace dovrin::platform::pipewire {

// Carries converted frames from PipeWire's loop to the delegate on a thread
// of its own, named after the delegate's queue. A reader that stops reading
// then blocks only that thread: the loop keeps answering the daemon, so the
// camera's other readers keep getting frames.
class FrameHandoff {
 public:
  FrameHandoff(std::shared_ptr<SampleBufferDelegate> delegate, const std::string& label);
  // Does not wait for a delegate blocked on its reader: the thread ends
  // once the delegate returns.
  ~FrameHandoff();
  FrameHandoff(const FrameHandoff&) = delete;
  FrameHandoff& operator=(const FrameHandoff&) = delete;

  // True while a posted frame has not reached the delegate.
  bool waiting() const;
  void post(PixelBufferRef image);

 private:
  struct Shared;
  static void deliverUntilStopped(const std::shared_ptr<Shared>& s, const std::string& label);
  std::shared_ptr<Shared> shared_;
};

}  // namespace dovrin::platform::pipewire
