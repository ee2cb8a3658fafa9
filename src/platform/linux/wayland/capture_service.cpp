#include "platform/linux/wayland/capture_service.h"

#include <cstdio>
#include <mutex>

#include "platform/linux/wayland/capture_stream.h"
#include "platform/linux/wayland/outputs.h"
#include "platform/linux/wayland/portal.h"
#include "platform/linux/wayland/token_store.h"

namespace dovrin::platform::wayland {
namespace {

constexpr std::chrono::seconds kProbeTimeout{3};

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
    return store && !store->load().empty() && portalAnswers();
  }

  bool requestScreenCaptureAccess() override {
    const auto store = TokenStore::forUser();
    if (!store) return false;
    // Never ask for a consent that could not be kept.
    if (auto err = store->prepare()) {
      std::fputs((err->description + "\n").c_str(), stderr);
      return false;
    }
    auto portal = ScreenCastPortal::connect(kProbeTimeout);
    if (!portal) return false;
    ScreenCastPortal::StartOptions options;
    options.restoreToken = store->load();
    auto started = portal.value()->start(options);
    if (!started || started.value().restoreToken.empty()) return false;
    return !store->save(started.value().restoreToken);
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
  std::shared_ptr<SerialQueue> contentQueue() {
    std::lock_guard l(queueMutex_);
    if (!contentQueue_) contentQueue_ = dispatch_->serialQueue("dovrin.wayland.content");
    return contentQueue_;
  }

  std::shared_ptr<Dispatch> dispatch_;
  std::mutex queueMutex_;  // guards contentQueue_
  std::shared_ptr<SerialQueue> contentQueue_;
};

}  // namespace

std::shared_ptr<CaptureService> makeCaptureService(std::shared_ptr<Dispatch> dispatch) {
  return std::make_shared<WaylandCaptureService>(std::move(dispatch));
}

bool portalAnswers() {
  return ScreenCastPortal::connect(kProbeTimeout).ok();
}

}  // namespace dovrin::platform::wayland
