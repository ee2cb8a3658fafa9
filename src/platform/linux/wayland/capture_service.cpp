// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/wayland/capture_service.h"

#include <unistd.h>

#include <string>

#include "platform/io.h"
#include "platform/linux/portal/portal.h"
#include "platform/linux/portal/token_store.h"
#include "platform/linux/wayland/capture_stream.h"
#include "platform/linux/wayland/outputs.h"
#include "platform/mutex.h"

namespace dovrin::platform::wayland {
namespace {

using portal::kPortalStartLimit;
using portal::PortalPresence;
using portal::portalPresence;

// Why an answer is false, for whoever reads the host's logs; standard output keeps the answer alone.
void explain(const std::string& why) {
  writeAll(STDERR_FILENO, why + "\n");
}

std::optional<Output> outputNamed(std::uint32_t displayID) {
  auto outputs = queryOutputs();
  if (!outputs) return std::nullopt;
  for (const auto& o : outputs.value())
    if (o.id == displayID) return o;
  return std::nullopt;
}

class WaylandCaptureService final : public CaptureService {
 public:
  explicit WaylandCaptureService(std::shared_ptr<Dispatch> dispatch) : dispatch_(std::move(dispatch)) {}

  // A kept consent is the permission; it is only worth something while the portal is there.
  bool preflightScreenCaptureAccess() override {
    const auto store = TokenStore::forUser();
    if (!store) return explainNoStore();
    if (store->load().empty()) {
      explain("no screen-sharing consent is kept");
      return false;
    }
    auto portal = ScreenCastPortal::connect(kPortalStartLimit);
    if (!portal) explain(portal.error().description);
    return portal.ok();
  }

  // The user's wish to choose again: the desktop's dialog every time, never
  // the kept consent, so that other monitors can be added or one taken away.
  bool requestScreenCaptureAccess() override {
    const auto store = TokenStore::forUser();
    if (!store) return explainNoStore();
    // Never ask for a consent that could not be kept.
    if (auto err = store->prepare()) {
      explain(err->description);
      return false;
    }
    auto portal = ScreenCastPortal::connect(kPortalStartLimit);
    if (!portal) {
      explain(portal.error().description);
      return false;
    }
    auto started = portal.value()->start({});
    if (!started) {
      explain(started.error().description);
      // Declining is a no, also to what was shared before: access then says false too.
      if (started.error().code == ErrorCode::userDeclined) store->forget();
      return false;
    }
    if (started.value().restoreToken.empty()) {
      explain("the desktop's portal cannot keep a consent (ScreenCast version " +
              std::to_string(portal.value()->version()) + ")");
      return false;
    }
    if (auto err = store->save(started.value().restoreToken)) {
      explain(err->description);
      return false;
    }
    return true;
  }

  void getShareableContent(
      bool, bool, std::function<void(std::optional<ShareableContent>, std::optional<Error>)> completion) override {
    contentQueue()->async([completion = std::move(completion)] {
      auto outputs = queryOutputs();
      if (!outputs) return completion(std::nullopt, outputs.error());
      // An ordinary Wayland client sees no other client's windows.
      ShareableContent content;
      for (const auto& o : outputs.value()) content.displays.push_back({o.id, o.width, o.height});
      completion(std::move(content), std::nullopt);
    });
  }

  std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                     std::weak_ptr<StreamDelegate> delegate) override {
    std::optional<Output> output;
    if (const auto* d = std::get_if<DisplayFilter>(&filter)) output = outputNamed(d->display.displayID);
    return std::make_shared<CaptureStream>(dispatch_, filter, configuration, std::move(delegate), std::move(output));
  }

  std::uint32_t mainDisplayID() override {
    auto outputs = queryOutputs();
    return outputs && !outputs.value().empty() ? outputs.value().front().id : 0;
  }

  Rect displayBounds(std::uint32_t displayID) override {
    if (auto o = outputNamed(displayID)) return {double(o->x), double(o->y), double(o->width), double(o->height)};
    return {};
  }

  std::optional<DisplayMode> displayMode(std::uint32_t displayID) override {
    if (auto o = outputNamed(displayID)) return DisplayMode{o->pixelWidth, o->width};
    return std::nullopt;
  }

 private:
  std::shared_ptr<SerialQueue> contentQueue() DOVRIN_EXCLUDES(queueMutex_) {
    MutexLocker l(queueMutex_);
    if (!contentQueue_) contentQueue_ = dispatch_->serialQueue("dovrin.wayland.content");
    return contentQueue_;
  }

  static bool explainNoStore() {
    explain("no consent can be kept: neither XDG_STATE_HOME nor HOME is set");
    return false;
  }

  std::shared_ptr<Dispatch> dispatch_;
  Mutex queueMutex_;
  std::shared_ptr<SerialQueue> contentQueue_ DOVRIN_GUARDED_BY(queueMutex_);
};

}  // namespace

std::shared_ptr<CaptureService> makeCaptureService(std::shared_ptr<Dispatch> dispatch) {
  return std::make_shared<WaylandCaptureService>(std::move(dispatch));
}

bool portalReachable() {
  switch (portalPresence()) {
    case PortalPresence::absent:
      return false;
    case PortalPresence::activatable:
      return true;  // a new login's: it starts for the first call, which waits for it
    case PortalPresence::running:
      return ScreenCastPortal::connect(kPortalStartLimit).ok();
  }
  return false;
}

}  // namespace dovrin::platform::wayland
