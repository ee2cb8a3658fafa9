// SPDX-License-Identifier: GPL-2.0-or-later
#include "cam/capture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "cam/listing.h"
#include "cam/records.h"
#include "platform/integers.h"
#include "platform/io.h"
#include "platform/mutex.h"

namespace dovrin::cam {
namespace {

// The answer of an access request, handed from the platform's thread to the
// waiting main thread.
struct AccessAnswer {
  platform::Mutex mutex;
  // Notified after `answered` is set; waits on it go with `mutex`.
  platform::ConditionVariable done;
  bool granted DOVRIN_GUARDED_BY(mutex) = false;
  // Kept apart from `granted`, because `granted` being false could mean a refusal or simply no
  // answer yet.
  bool answered DOVRIN_GUARDED_BY(mutex) = false;
};

// Blocks the calling thread until the completion has run. The answer is shared between this frame
// and the completion, so its mutex and condition variable outlive whichever of the two finishes
// first.
bool askForAccess(platform::CameraSystem& cameras) {
  auto answer = std::make_shared<AccessAnswer>();
  cameras.requestAccess([answer](bool granted) {
    {
      platform::MutexLocker l(answer->mutex);
      answer->granted = granted;
      answer->answered = true;
    }
    // The lock is released first, so the woken thread does not run straight into a held mutex. The
    // waiter may already have returned by now; the captured pointer keeps `done` alive for this
    // call.
    answer->done.notify_one();
  });
  platform::MutexLocker l(answer->mutex);
  // Checking `answered` covers a completion that ran before the wait began, as well as spurious
  // wake-ups.
  answer->done.wait(l, [&]() DOVRIN_REQUIRES(answer->mutex) { return answer->answered; });
  return answer->granted;
}

// A failure of the session: the host gets the word "failed" of the record
// stream and, on standard error, what failed and where.
[[noreturn]] void failWith(const platform::Error& error) {
  // The text goes out before `fail`, which does not return.
  platform::writeAll(STDERR_FILENO, "camera: " + error.description + "\n");
  fail("failed", 5);
}

// The main run loop: nothing in this program ever ends it.
void parkMainThread() {
  platform::Mutex m;
  platform::ConditionVariable never;
  platform::MutexLocker l(m);
  // Both objects are local, so no other thread can notify them, and the false predicate sends a
  // spurious wake-up back to sleep.
  never.wait(l, [] { return false; });
}

}  // namespace

// The fourth argument follows program, mode and device id. "1280" gives 1280, "100" and "-5" are
// raised to 160, and "abc" gives 640; there is no upper limit here.
std::int64_t maxWidth(const std::vector<std::string>& args) {
  if (args.size() < 4) return kDefaultMaxW;
  const auto parsed = platform::parseInt64(args[3]);
  if (!parsed) return kDefaultMaxW;
  return std::max(*parsed, kMinMaxW);
}

// Keeps the aspect ratio and does not enlarge: 1920 × 1080 with a limit of 640 gives 640 × 360,
// while a 320 pixel wide format stays at 320.
OutputSize outputSize(platform::Dimensions dims, std::int64_t maxW) {
  const std::int64_t w = dims.width;
  const std::int64_t h = dims.height;
  OutputSize size;
  if (w > 0) {
    size.ow = std::min(w, maxW);
    const auto exact =
        static_cast<std::int64_t>(static_cast<double>(h) * static_cast<double>(size.ow) / static_cast<double>(w));
    // Rounds down to an even height: 1366 × 768 at width 640 comes to 359.8, is cut to 359 and
    // ends as 358.
    size.oh = exact / 2 * 2;
  } else {
    // No usable width: a 16:9 guess. Clamp so that ow × 9 stays in range.
    size.ow = std::min(maxW, std::numeric_limits<std::int64_t>::max() / 9);
    // A limit of 640 gives 5760 / 16 = 360.
    size.oh = size.ow * 9 / 16;
  }
  return size;
}

void authorize(platform::CameraSystem& cameras) {
  const auto status = cameras.authorizationStatus();
  if (status == platform::kAuthAuthorized) return;
  // Only the undetermined status leads to a question, and its answer decides without reading the
  // status again. Restricted, denied and unknown values go on to the failure below.
  if (status == platform::kAuthNotDetermined && askForAccess(cameras)) return;
  fail("denied", 2);
}

// "-" stands for no preference. An id that matches no device is not an error: the choice moves on
// to the default device.
platform::CaptureDeviceRef chooseDevice(platform::CameraSystem& cameras, const std::string& wanted) {
  const auto all = devices(cameras);
  if (wanted != "-") {
    for (const auto& d : all)
      if (d && d->uniqueID() == wanted) return d;
  }
  // Asked even when the list is empty, so "nodevice" needs both sources to come up with nothing.
  if (auto d = cameras.defaultDevice()) return d;
  if (all.empty()) fail("nodevice", 4);
  return all.front();
}

// Samples without an image or without readable memory are skipped, and so is an image whose
// geometry `recordFrame` rejects, since its result is not used.
void Grabber::captureOutputDidOutputSample(const platform::CameraSample& sample) {
  if (!sample.imageBuffer) return;
  const platform::PixelBuffer& image = *sample.imageBuffer;
  // Must stay held until `recordFrame` returns, because packed rows are written straight from this
  // memory.
  const platform::PixelBuffer::ReadLock lock(image);
  if (!lock.baseAddress()) return;
  recordFrame(image.width(), image.height(), image.bytesPerRow(), lock.baseAddress(), sample.stopFd);
}

std::unique_ptr<platform::CaptureSession> startSession(platform::CameraSystem& cameras,
                                                       const platform::CaptureDeviceRef& device, std::int64_t maxW) {
  auto session = cameras.makeSession();
  session->beginConfiguration();
  session->setSessionPreset(platform::SessionPreset::high);
  // The input steps come before the size is computed: the active format is known only once the
  // device is open, its format chosen and the input added.
  if (auto err = session->makeDeviceInput(device)) failWith(*err);
  if (auto err = session->canAddInput()) failWith(*err);
  session->addInput();

  const auto size = outputSize(session->activeFormatDimensions(), maxW);

  session->setAlwaysDiscardsLateVideoFrames(true);
  session->setVideoSettings(platform::kPixelFormatBGRA, size.ow, size.oh);
  session->setSampleBufferDelegate(std::make_shared<Grabber>(), kQueueLabel);
  if (auto err = session->canAddOutput()) failWith(*err);
  session->addOutput();
  session->commitConfiguration();

  // Both handlers are in place before the session starts, so an event right after the start still
  // ends the process with its own record and status.
  session->onDeviceDisconnected([] { fail("disconnected", 3); });
  session->onRuntimeError([](const platform::Error& err) { failWith(err); });
  // Done before the first frame can arrive, so that even the first write can be given up through
  // `stopFd`.
  makeOutputNonBlocking();
  session->startRunning();
  return session;
}

void streamCamera(const std::vector<std::string>& args, platform::CameraSystem& cameras) {
  authorize(cameras);
  const std::string wanted = args.size() >= 3 ? args[2] : "-";
  const auto device = chooseDevice(cameras, wanted);
  const std::int64_t maxW = maxWidth(args);
  // Lives until the process ends; nothing is torn down before.
  const auto session = startSession(cameras, device, maxW);
  parkMainThread();
}

}  // namespace dovrin::cam
