// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/wayland/outputs.h"

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace dovrin::platform::wayland {
namespace {

template <class T, void (*Destroy)(T*)>
struct WlDeleter {
  void operator()(T* p) const { Destroy(p); }
};
template <class T, void (*Destroy)(T*)>
using WlPtr = std::unique_ptr<T, WlDeleter<T, Destroy>>;

using DisplayPtr = WlPtr<wl_display, wl_display_disconnect>;
using RegistryPtr = WlPtr<wl_registry, wl_registry_destroy>;
using OutputManagerPtr = WlPtr<zxdg_output_manager_v1, zxdg_output_manager_v1_destroy>;
using XdgOutputPtr = WlPtr<zxdg_output_v1, zxdg_output_v1_destroy>;

void releaseOutput(wl_output* o) {
  if (wl_output_get_version(o) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
    wl_output_release(o);
  else
    wl_output_destroy(o);
}
using OutputPtr = WlPtr<wl_output, releaseOutput>;

struct Found {
  std::uint32_t global = 0;
  OutputPtr output;
  XdgOutputPtr xdg;
  Output info;
  std::int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
  bool logical = false;  // xdg-output gave a logical size
};

struct Registry {
  std::vector<std::unique_ptr<Found>> outputs;
  OutputManagerPtr manager;
};

void onGeometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t, std::int32_t,
                const char*, const char*, std::int32_t transform) {
  auto* f = static_cast<Found*>(data);
  if (!f->logical) {
    f->info.x = x;
    f->info.y = y;
  }
  f->transform = transform;
}
void onMode(void* data, wl_output*, std::uint32_t flags, std::int32_t w, std::int32_t h, std::int32_t) {
  if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
  auto* f = static_cast<Found*>(data);
  f->info.pixelWidth = w;
  f->info.pixelHeight = h;
}
void onDone(void*, wl_output*) {}
void onScale(void* data, wl_output*, std::int32_t factor) {
  static_cast<Found*>(data)->info.scale = std::max(factor, 1);
}
void onName(void* data, wl_output*, const char* name) {
  auto* f = static_cast<Found*>(data);
  if (f->info.name.empty() && name) f->info.name = name;
}
void onDescription(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener{onGeometry, onMode, onDone, onScale, onName, onDescription};

void onLogicalPosition(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
  auto* f = static_cast<Found*>(data);
  f->info.x = x;
  f->info.y = y;
  f->logical = true;
}
void onLogicalSize(void* data, zxdg_output_v1*, std::int32_t w, std::int32_t h) {
  auto* f = static_cast<Found*>(data);
  f->info.width = w;
  f->info.height = h;
  f->logical = true;
}
void onXdgDone(void*, zxdg_output_v1*) {}
void onXdgName(void* data, zxdg_output_v1*, const char* name) {
  if (name) static_cast<Found*>(data)->info.name = name;
}
void onXdgDescription(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgOutputListener{onLogicalPosition, onLogicalSize, onXdgDone, onXdgName,
                                                 onXdgDescription};

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* r = static_cast<Registry*>(data);
  if (std::strcmp(interface, wl_output_interface.name) == 0) {
    auto f = std::make_unique<Found>();
    f->global = name;
    f->output.reset(
        static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u))));
    wl_output_add_listener(f->output.get(), &kOutputListener, f.get());
    r->outputs.push_back(std::move(f));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    r->manager.reset(static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u))));
  }
}
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener{onGlobal, onGlobalRemove};

bool sideways(std::int32_t transform) {
  return transform % 2 == 1;
}  // 90 and 270, flipped or not

Output finished(Found& f) {
  Output o = f.info;
  if (sideways(f.transform)) std::swap(o.pixelWidth, o.pixelHeight);
  if (!f.logical) {
    o.width = o.pixelWidth / o.scale;
    o.height = o.pixelHeight / o.scale;
  }
  if (o.name.empty()) o.name = "wl_output-" + std::to_string(f.global);
  o.id = outputID(o.name);
  return o;
}

}  // namespace

std::uint32_t outputID(const std::string& name) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619u;
  }
  return h == 0 ? 1 : h;
}

void orderOutputs(std::vector<Output>& outputs) {
  std::stable_sort(outputs.begin(), outputs.end(), [](const Output& a, const Output& b) {
    const bool aMain = a.x == 0 && a.y == 0, bMain = b.x == 0 && b.y == 0;
    if (aMain != bMain) return aMain;
    if (a.x != b.x) return a.x < b.x;
    return a.y < b.y;
  });
}

Result<std::vector<Output>> queryOutputs() {
  DisplayPtr display(wl_display_connect(nullptr));
  if (!display) {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    return Error{std::string("cannot connect to the Wayland compositor ") + (name ? name : "wayland-0") + ": " +
                 std::strerror(errno)};
  }
  Registry found;
  {
    RegistryPtr registry(wl_display_get_registry(display.get()));
    wl_registry_add_listener(registry.get(), &kRegistryListener, &found);
    if (wl_display_roundtrip(display.get()) < 0) return Error{"the Wayland compositor closed the connection"};
    if (found.manager)
      for (auto& f : found.outputs) {
        f->xdg.reset(zxdg_output_manager_v1_get_xdg_output(found.manager.get(), f->output.get()));
        zxdg_output_v1_add_listener(f->xdg.get(), &kXdgOutputListener, f.get());
      }
    // One round trip for the outputs' own events, one for what binding them caused.
    if (wl_display_roundtrip(display.get()) < 0 || wl_display_roundtrip(display.get()) < 0)
      return Error{"the Wayland compositor closed the connection"};
  }
  std::vector<Output> outputs;
  for (auto& f : found.outputs) outputs.push_back(finished(*f));
  orderOutputs(outputs);
  // Protocol objects go before the connection.
  found.outputs.clear();
  found.manager.reset();
  return outputs;
}

}  // namespace dovrin::platform::wayland
