// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/x11/capture_service.h"

#include "platform/linux/x11/capture_stream.h"
#include "platform/linux/x11/connection.h"
#include "platform/linux/x11/content.h"
#include "platform/mutex.h"

namespace dovrin::platform::x11 {
namespace {

// The service's own connection, opened on first use and opened again after
// the server went away. Shared with queued tasks, which may outlive the service.
class SharedConnection {
 public:
  // Runs `use` with a healthy connection, or returns the error of connecting.
  template <class F>
  std::optional<Error> with(F use) DOVRIN_EXCLUDES(mutex_) {
    MutexLocker l(mutex_);
    if (conn_ && conn_->failure()) conn_.reset();
    if (!conn_) {
      auto opened = Connection::open();
      if (!opened) return opened.error();
      conn_ = std::move(opened.value());
    }
    use(*conn_);
    return conn_->failure();
  }

 private:
  Mutex mutex_;  // also serialises every request made on conn_
  std::unique_ptr<Connection> conn_ DOVRIN_GUARDED_BY(mutex_);
};

class X11CaptureService final : public CaptureService {
 public:
  explicit X11CaptureService(std::shared_ptr<Dispatch> dispatch) : dispatch_(std::move(dispatch)) {}

  bool preflightScreenCaptureAccess() override { return displayReachable(); }
  // X has no capture permission to ask for: reaching the display is the permission.
  bool requestScreenCaptureAccess() override { return displayReachable(); }

  void getShareableContent(
      bool excludeDesktopWindows, bool onScreenWindowsOnly,
      std::function<void(std::optional<ShareableContent>, std::optional<Error>)> completion) override {
    contentQueue()->async(
        [conn = conn_, excludeDesktopWindows, onScreenWindowsOnly, completion = std::move(completion)] {
          ShareableContent content;
          auto err = conn->with(
              [&](const Connection& c) { content = queryContent(c, excludeDesktopWindows, onScreenWindowsOnly); });
          if (err)
            completion(std::nullopt, std::move(err));
          else
            completion(std::move(content), std::nullopt);
        });
  }

  std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                     std::weak_ptr<StreamDelegate> delegate) override {
    return std::make_shared<CaptureStream>(dispatch_, filter, configuration, std::move(delegate));
  }

  std::uint32_t mainDisplayID() override {
    std::uint32_t id = 0;
    conn_->with([&](const Connection& c) { id = mainMonitor(queryMonitors(c)).id; });
    return id;
  }

  Rect displayBounds(std::uint32_t displayID) override {
    Rect bounds;
    if (auto m = monitor(displayID)) bounds = {double(m->x), double(m->y), double(m->width), double(m->height)};
    return bounds;
  }

  std::optional<DisplayMode> displayMode(std::uint32_t displayID) override {
    // X11 has no points: a pixel is a point, and the scale is 1.
    if (auto m = monitor(displayID)) return DisplayMode{m->width, m->width};
    return std::nullopt;
  }

 private:
  std::optional<Monitor> monitor(std::uint32_t displayID) {
    std::optional<Monitor> found;
    conn_->with([&](const Connection& c) {
      for (const auto& m : queryMonitors(c))
        if (m.id == displayID) found = m;
    });
    return found;
  }

  std::shared_ptr<SerialQueue> contentQueue() DOVRIN_EXCLUDES(queueMutex_) {
    MutexLocker l(queueMutex_);
    if (!contentQueue_) contentQueue_ = dispatch_->serialQueue("dovrin.x11.content");
    return contentQueue_;
  }

  std::shared_ptr<Dispatch> dispatch_;
  std::shared_ptr<SharedConnection> conn_ = std::make_shared<SharedConnection>();
  Mutex queueMutex_;
  std::shared_ptr<SerialQueue> contentQueue_ DOVRIN_GUARDED_BY(queueMutex_);
};

}  // namespace

std::shared_ptr<CaptureService> makeCaptureService(std::shared_ptr<Dispatch> dispatch) {
  return std::make_shared<X11CaptureService>(std::move(dispatch));
}

}  // namespace dovrin::platform::x11
