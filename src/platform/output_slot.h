// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/screen.h"

namespace dovrin::platform {

// The one output of a capture stream and the queue it is served on: set by
// addStreamOutput on the caller's thread, read for every sample on the
// stream's own.
class OutputSlot {
 public:
  // Takes the output, or says why not: screen samples only, with a queue.
  std::optional<Error> set(std::weak_ptr<StreamOutput> output, std::int64_t outputType,
                           std::shared_ptr<SerialQueue> queue);
  // Hands the sample to the output on its queue; it is dropped when the
  // stream or the output has gone by then, or nobody asked for samples.
  void deliver(std::weak_ptr<Stream> stream, Sample sample);

 private:
  Mutex mutex_;  // guards everything below
  std::weak_ptr<StreamOutput> output_ DOVRIN_GUARDED_BY(mutex_);
  std::shared_ptr<SerialQueue> queue_ DOVRIN_GUARDED_BY(mutex_);
  std::int64_t type_ DOVRIN_GUARDED_BY(mutex_) = kStreamOutputTypeScreen;
};

}  // namespace dovrin::platform
