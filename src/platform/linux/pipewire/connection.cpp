// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/pipewire/connection.h"

#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/linux/pipewire/spa_formats.h"

namespace dovrin::platform::pipewire {
namespace {

// How long a silent daemon is waited for before it counts as absent.
constexpr int kAnswerSeconds = 3;

std::string_view lookup(const spa_dict* props, const char* key) {
  const char* value = props ? spa_dict_lookup(props, key) : nullptr;
  return value ? value : "";
}

// Video sources offered as cameras: the camera role, or a node of a camera
// device. Screen casts are video sources too, without either.
bool isCamera(const spa_dict* props) {
  if (lookup(props, PW_KEY_MEDIA_CLASS) != "Video/Source") return false;
  const auto api = lookup(props, "device.api");
  return lookup(props, PW_KEY_MEDIA_ROLE) == "Camera" || api == "v4l2" || api == "libcamera";
}

constexpr pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  return e;
}();

}  // namespace

std::shared_ptr<Connection> Connection::open() {
  static std::once_flag initialized;
  std::call_once(initialized, [] { pw_init(nullptr, nullptr); });
  auto c = std::make_shared<Connection>(Key());
  if (!c->connect()) return nullptr;
  return c;
}

bool Connection::connect() {
  loop_.reset(pw_thread_loop_new("dovrin-pw", nullptr));
  if (!loop_) return false;
  context_.reset(pw_context_new(pw_thread_loop_get_loop(loop_.get()), nullptr, 0));
  if (!context_ || pw_thread_loop_start(loop_.get()) < 0) return false;

  const LoopLock lock(loop_.get());
  core_.reset(pw_context_connect(context_.get(), nullptr, 0));
  if (!core_) return false;
  static const pw_core_events coreEvents = [] {
    pw_core_events e = kCoreEvents;
    e.done = &Connection::onDone;
    e.error = &Connection::onError;
    return e;
  }();
  pw_core_add_listener(core_.get(), coreHook_.get(), &coreEvents, this);

  registry_.reset(pw_core_get_registry(core_.get(), PW_VERSION_REGISTRY, 0));
  if (!registry_) return false;
  static const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = &Connection::onGlobal;
    e.global_remove = &Connection::onGlobalRemove;
    return e;
  }();
  pw_registry_add_listener(registry_.get(), registryHook_.get(), &registryEvents, this);
  return roundTrip() || denied_;
}

Connection::~Connection() {
  // The loop thread stops before anything it might touch goes.
  if (loop_) pw_thread_loop_stop(loop_.get());
}

bool Connection::roundTrip() {
  if (lost_) return false;
  synced_ = false;
  pendingSync_ = pw_core_sync(core_.get(), PW_ID_CORE, pendingSync_);
  while (!synced_ && !lost_)
    if (pw_thread_loop_timed_wait(loop_.get(), kAnswerSeconds) != 0) return false;
  return synced_;
}

std::vector<CameraNode> Connection::cameras() {
  const LoopLock lock(loop_.get());
  roundTrip();
  std::vector<CameraNode> all;
  for (const auto& [id, node] : cameras_) all.push_back(node);
  return all;
}

bool Connection::denied() {
  const LoopLock lock(loop_.get());
  return denied_;
}

bool Connection::present(std::uint32_t nodeId) const {
  return cameras_.count(nodeId) > 0;
}

std::vector<camera_frames::FormatOption> Connection::formatsOf(std::uint32_t nodeId) {
  struct Listening {
    PortProxy port;
    Hook hook;
  };
  struct Collected {
    std::vector<camera_frames::FormatOption> options;
  } collected;
  static const pw_port_events portEvents = [] {
    pw_port_events e{};
    e.version = PW_VERSION_PORT_EVENTS;
    e.param = [](void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param) {
      if (id != SPA_PARAM_EnumFormat || !param) return;
      auto& options = static_cast<Collected*>(data)->options;
      const auto more = formatOptions(param);
      options.insert(options.end(), more.begin(), more.end());
    };
    return e;
  }();

  const LoopLock lock(loop_.get());
  roundTrip();
  std::vector<std::unique_ptr<Listening>> ports;
  for (const auto& [portId, port] : ports_) {
    if (port.nodeId != nodeId || !port.output) continue;
    auto l = std::make_unique<Listening>();
    l->port.reset(
        static_cast<pw_port*>(pw_registry_bind(registry_.get(), portId, PW_TYPE_INTERFACE_Port, PW_VERSION_PORT, 0)));
    if (!l->port) continue;
    pw_port_add_listener(l->port.get(), l->hook.get(), &portEvents, &collected);
    pw_port_enum_params(l->port.get(), 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
    ports.push_back(std::move(l));
  }
  roundTrip();
  return collected.options;
}

void Connection::onGlobal(void* self, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                          const spa_dict* props) {
  auto& c = *static_cast<Connection*>(self);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0 && isCamera(props)) {
    CameraNode node{id, std::string(lookup(props, PW_KEY_OBJECT_SERIAL)), std::string(lookup(props, PW_KEY_NODE_NAME)),
                    std::string(lookup(props, PW_KEY_NODE_DESCRIPTION))};
    if (node.description.empty()) node.description = std::string(lookup(props, PW_KEY_NODE_NICK));
    c.cameras_[id] = std::move(node);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    std::uint32_t nodeId = 0;
    if (!spa_atou32(spa_dict_lookup(props, PW_KEY_NODE_ID), &nodeId, 10)) return;
    c.ports_[id] = {nodeId, lookup(props, PW_KEY_PORT_DIRECTION) == "out"};
  }
}

void Connection::onGlobalRemove(void* self, std::uint32_t id) {
  auto& c = *static_cast<Connection*>(self);
  c.ports_.erase(id);
  if (c.cameras_.erase(id) && c.nodeRemoved_) c.nodeRemoved_(id);
}

void Connection::onDone(void* self, std::uint32_t id, int seq) {
  auto& c = *static_cast<Connection*>(self);
  if (id != PW_ID_CORE || seq != c.pendingSync_) return;
  c.synced_ = true;
  pw_thread_loop_signal(c.loop_.get(), false);
}

void Connection::onError(void* self, std::uint32_t id, int, int res, const char*) {
  auto& c = *static_cast<Connection*>(self);
  if (id != PW_ID_CORE) return;
  if (res == -EACCES || res == -EPERM) c.denied_ = true;
  const bool wasLost = c.lost_;
  c.lost_ = true;
  pw_thread_loop_signal(c.loop_.get(), false);
  if (!wasLost && c.daemonLost_) c.daemonLost_();
}

}  // namespace dovrin::platform::pipewire
