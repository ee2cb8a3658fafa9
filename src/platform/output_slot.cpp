// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/output_slot.h"

#include <string>

namespace dovrin::platform {

std::optional<Error> OutputSlot::set(std::weak_ptr<StreamOutput> output, std::int64_t outputType,
                                     std::shared_ptr<SerialQueue> queue) {
  if (outputType != kStreamOutputTypeScreen)
    return Error{"this stream delivers screen samples only (output type " + std::to_string(outputType) + ")"};
  if (!queue) return Error{"a stream output needs a queue to deliver on"};
  MutexLocker l(mutex_);
  output_ = std::move(output);
  queue_ = std::move(queue);
  type_ = outputType;
  return std::nullopt;
}

void OutputSlot::deliver(std::weak_ptr<Stream> stream, Sample sample) {
  std::weak_ptr<StreamOutput> output;
  std::shared_ptr<SerialQueue> queue;
  std::int64_t type;
  {
    MutexLocker l(mutex_);
    output = output_;
    queue = queue_;
    type = type_;
  }
  if (!queue) return;
  queue->async([stream = std::move(stream), output = std::move(output), sample = std::move(sample), type] {
    auto self = stream.lock();
    auto out = output.lock();
    if (self && out) out->streamDidOutputSample(*self, sample, type);
  });
}

}  // namespace dovrin::platform
