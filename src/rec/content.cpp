// SPDX-License-Identifier: GPL-2.0-or-later
#include "rec/content.h"

#include <unistd.h>

#include <string>

#include "platform/io.h"
#include "platform/mutex.h"

namespace dovrin::rec {
namespace {

// The answer of one content query. Shared with the service's completion, so
// an answer that comes after the caller gave up still writes live memory.
struct ContentSlot {
  platform::Mutex mutex;
  std::optional<platform::ShareableContent> content DOVRIN_GUARDED_BY(mutex);
};

void reportQueryError(const platform::Error& error) {
  platform::writeAll(STDERR_FILENO, "shareable: " + error.description + "\n");
}

}  // namespace

std::optional<platform::ShareableContent> shareable(platform::CaptureService& service, platform::Dispatch& dispatch) {
  auto slot = std::make_shared<ContentSlot>();
  auto answered = dispatch.semaphore();
  service.getShareableContent(
      false, true,
      [slot, answered](std::optional<platform::ShareableContent> content, std::optional<platform::Error> error) {
        {
          platform::MutexLocker l(slot->mutex);
          slot->content = std::move(content);
        }
        if (error) reportQueryError(*error);
        answered->signal();
      });
  answered->waitFor(kContentQueryTimeout);
  platform::MutexLocker l(slot->mutex);
  return slot->content;
}

double scaleOf(platform::CaptureService& service, std::uint32_t displayID) {
  const auto mode = service.displayMode(displayID);
  if (!mode || mode->width <= 0) return 1.0;
  const double scale = static_cast<double>(mode->pixelWidth) / static_cast<double>(mode->width);
  return scale < 1.0 ? 1.0 : scale;
}

bool listedWindow(const platform::Window& window) {
  if (window.windowLayer != 0) return false;
  const platform::Rect frame = window.frame.standardized();
  // Written as ">=" so that a size that is not a number fails.
  if (!(frame.width >= 80.0)) return false;
  if (!(frame.height >= 60.0)) return false;
  return window.isOnScreen;
}

Json displayRecord(platform::CaptureService& service, const platform::Display& display) {
  const platform::Rect bounds = service.displayBounds(display.displayID);
  return Json{{"id", display.displayID}, {"x", bounds.x},       {"y", bounds.y},
              {"w", display.width},      {"h", display.height}, {"scale", scaleOf(service, display.displayID)}};
}

Json windowRecord(const platform::Window& window) {
  // The standardised frame, so that origin and size describe the same area.
  const platform::Rect frame = window.frame.standardized();
  const auto& app = window.owningApplication;
  return Json{{"id", window.windowID},
              {"pid", app ? std::int64_t{app->processID} : std::int64_t{0}},
              {"app", app ? app->applicationName : std::string()},
              {"title", window.title.value_or(std::string())},
              {"x", frame.x},
              {"y", frame.y},
              {"w", frame.width},
              {"h", frame.height}};
}

Json listing(bool granted, const std::optional<platform::ShareableContent>& content,
             platform::CaptureService& service) {
  Json displays = Json::array();
  Json windows = Json::array();
  if (content) {
    for (const auto& display : content->displays) displays.push_back(displayRecord(service, display));
    for (const auto& window : content->windows)
      if (listedWindow(window)) windows.push_back(windowRecord(window));
  }
  return Json{{"granted", granted}, {"displays", std::move(displays)}, {"windows", std::move(windows)}};
}

}  // namespace dovrin::rec
