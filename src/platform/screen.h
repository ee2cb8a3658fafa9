// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/pixel_buffer.h"
#include "platform/writer.h"

namespace dovrin::platform {

// A rectangle in global display coordinates, in points.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;

  // The same area with a non-negative width and height.
  Rect standardized() const {
    Rect r = *this;
    if (r.width < 0) {
      r.x += r.width;
      r.width = -r.width;
    }
    if (r.height < 0) {
      r.y += r.height;
      r.height = -r.height;
    }
    return r;
  }
};

// True when the two rectangles share some area; an empty rectangle intersects nothing.
bool rectsIntersect(const Rect& a, const Rect& b);

struct RunningApplication {
  std::int32_t processID = 0;
  std::string applicationName;
};
using ApplicationRef = std::shared_ptr<const RunningApplication>;

struct Display {
  std::uint32_t displayID = 0;
  std::int64_t width = 0;   // points
  std::int64_t height = 0;  // points
};

struct Window {
  std::uint32_t windowID = 0;
  Rect frame;                    // global display points
  std::int64_t windowLayer = 0;  // 0 for ordinary windows
  bool isOnScreen = false;
  std::optional<std::string> title;
  ApplicationRef owningApplication;  // null when none
};

struct ShareableContent {
  std::vector<Display> displays;
  std::vector<Window> windows;
  std::vector<ApplicationRef> applications;
};

struct DisplayFilter {
  Display display;
  std::vector<ApplicationRef> excludingApplications;
};
struct WindowFilter {
  Window window;  // captured on its own, whatever covers it
};
using ContentFilter = std::variant<DisplayFilter, WindowFilter>;

struct StreamConfiguration {
  MediaTime minimumFrameInterval{0, 0};
  std::uint32_t pixelFormat = kPixelFormatBGRA;
  std::int64_t queueDepth = 3;
  bool showsCursor = true;
  std::optional<Rect> sourceRect;  // display-local points
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The configuration's minimum frame interval, at most 10 s; none when it sets none.
std::optional<std::chrono::nanoseconds> frameInterval(const StreamConfiguration& configuration);

inline constexpr std::int64_t kStreamOutputTypeScreen = 0;

// Frame-information key of a sample attachment and the status values.
inline constexpr const char* kFrameInfoStatus = "status";
enum class FrameStatus : std::int64_t { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

using AttachmentValue = std::variant<std::int64_t, double, std::string>;
using FrameInfo = std::map<std::string, AttachmentValue>;

// One captured sample as the capture service delivers it.
struct Sample {
  bool valid = true;
  std::optional<std::vector<FrameInfo>> attachments;  // per-sample attachments
  PixelBufferRef imageBuffer;                         // null when the sample has no image
};

class Stream;

class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void streamDidOutputSample(Stream& stream, const Sample& sample, std::int64_t outputType) = 0;
};

class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  // The stream stopped on its own.
  virtual void streamDidStopWithError(Stream& stream, const Error& error) = 0;
};

using CompletionWithError = std::function<void(std::optional<Error>)>;

class Stream {
 public:
  virtual ~Stream() = default;
  // Samples of `outputType` then arrive, one at a time, as tasks of `queue`.
  // The stream keeps only a weak reference to the output.
  virtual std::optional<Error> addStreamOutput(std::weak_ptr<StreamOutput> output, std::int64_t outputType,
                                               std::shared_ptr<SerialQueue> queue) = 0;
  // The completion runs once, on a context of the service; code
  // ErrorCode::userDeclined means the user declined.
  virtual void startCapture(CompletionWithError completion) = 0;
  virtual void stopCapture(CompletionWithError completion) = 0;
};

struct DisplayMode {
  std::int64_t pixelWidth = 0;
  std::int64_t width = 0;  // points
};

// The screen capture service and the display services.
class CaptureService {
 public:
  virtual ~CaptureService() = default;

  // Whether screen capture is permitted, without prompting.
  virtual bool preflightScreenCaptureAccess() = 0;
  // Asks for the permission where the system has a prompt; the answer.
  virtual bool requestScreenCaptureAccess() = 0;

  // The completion runs once, on a thread of the service, with the content or
  // none and an optional error.
  virtual void getShareableContent(
      bool excludeDesktopWindows, bool onScreenWindowsOnly,
      std::function<void(std::optional<ShareableContent>, std::optional<Error>)> completion) = 0;

  // The stream keeps only a weak reference to the delegate.
  virtual std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                             std::weak_ptr<StreamDelegate> delegate) = 0;

  virtual std::uint32_t mainDisplayID() = 0;
  virtual Rect displayBounds(std::uint32_t displayID) = 0;
  virtual std::optional<DisplayMode> displayMode(std::uint32_t displayID) = 0;
};

}  // namespace dovrin::platform
