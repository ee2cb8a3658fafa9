// SPDX-License-Identifier: GPL-2.0-or-later
// Frame intake: the newest complete screen image goes into the latest-frame slot.
#include <utility>
#include <variant>

#include "rec/engine/recorder.h"

namespace dovrin::rec {

using namespace platform;

namespace {

// A new image: the first attachment dictionary says status complete (integer 0).
bool isComplete(const Sample& sample) {
  if (!sample.attachments || sample.attachments->empty()) return false;
  const FrameInfo& info = sample.attachments->front();
  const auto found = info.find(kFrameInfoStatus);
  if (found == info.end()) return false;
  const auto* status = std::get_if<std::int64_t>(&found->second);
  return status && *status == static_cast<std::int64_t>(FrameStatus::complete);
}

}  // namespace

void Recorder::streamDidOutputSample(Stream&, const Sample& sample, std::int64_t outputType) {
  if (outputType != kStreamOutputTypeScreen) return;
  if (!sample.valid) return;
  if (!isComplete(sample)) return;
  if (!sample.imageBuffer) return;

  PixelBufferRef replaced;  // released after unlocking: giving a buffer back may take the capturer's locks
  platform::MutexLocker guard(lock);
  replaced = std::exchange(last, sample.imageBuffer);
  ++fresh;
}

}  // namespace dovrin::rec
