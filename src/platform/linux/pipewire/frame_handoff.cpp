#include "platform/linux/pipewire/frame_handoff.h"

#include <pthread.h>

#include <deque>
#include <thread>

#include "platform/mutex.h"

namespace dovrin::platform::pipewire {

struct FrameHandoff::Shared {
  explicit Shared(std::shared_ptr<SampleBufferDelegate> d) : delegate(std::move(d)) {}
  const std::shared_ptr<SampleBufferDelegate> delegate;
  mutable Mutex lock;
  ConditionVariable changed;
  std::deque<PixelBufferRef> frames DOVRIN_GUARDED_BY(lock);
  bool stopping DOVRIN_GUARDED_BY(lock) = false;
};

void FrameHandoff::deliverUntilStopped(const std::shared_ptr<Shared>& s, const std::string& label) {
  pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
  for (;;) {
    PixelBufferRef image;
    {
      MutexLocker hold(s->lock);
      s->changed.wait(hold, [&]() DOVRIN_REQUIRES(s->lock) { return s->stopping || !s->frames.empty(); });
      if (s->stopping) return;
      image = s->frames.front();
    }
    if (s->delegate) s->delegate->captureOutputDidOutputSample(CameraSample{image});
    // Taken off only now: until the delegate returns, the frame still counts as waiting.
    MutexLocker hold(s->lock);
    if (!s->frames.empty()) s->frames.pop_front();
  }
}

FrameHandoff::FrameHandoff(std::shared_ptr<SampleBufferDelegate> delegate, const std::string& label)
    : shared_(std::make_shared<Shared>(std::move(delegate))) {
  std::thread(deliverUntilStopped, shared_, label).detach();
}

FrameHandoff::~FrameHandoff() {
  MutexLocker hold(shared_->lock);
  shared_->stopping = true;
  shared_->frames.clear();
  shared_->changed.notify_all();
}

bool FrameHandoff::waiting() const {
  MutexLocker hold(shared_->lock);
  return !shared_->frames.empty();
}

void FrameHandoff::post(PixelBufferRef image) {
  MutexLocker hold(shared_->lock);
  shared_->frames.push_back(std::move(image));
  shared_->changed.notify_one();
}

}  // namespace dovrin::platform::pipewire
