// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/camera_frames/formats.h"
#include "platform/linux/pipewire/handles.h"

namespace dovrin::platform::pipewire {

// A camera node as the registry announces it.
struct CameraNode {
  std::uint32_t id = 0;  // the daemon's handle for it, reused across restarts
  std::string serial;    // unique while the daemon runs
  std::string name;      // node.name: what the node's owner calls it, kept across restarts
  std::string description;
};

// One connection to the PipeWire daemon with its own loop thread and a live
// view of the registry. Callbacks run on the loop thread with its lock held.
class Connection {
 public:
  // Connects to the user's daemon (PIPEWIRE_REMOTE or pipewire-0); null when
  // none answers.
  static std::shared_ptr<Connection> open();

  // Only open() makes connections.
  class Key {
    friend class Connection;
    Key() = default;
  };
  explicit Connection(Key) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pw_thread_loop* loop() { return loop_.get(); }
  pw_core* core() { return core_.get(); }

  // The camera nodes once the daemon has answered everything asked so far.
  std::vector<CameraNode> cameras();
  // Whether the daemon refused this client.
  bool denied();
  // Whether the node is still announced. Call with the loop lock held.
  bool present(std::uint32_t nodeId) const;
  // Every format and size the node's output ports offer. Takes the lock.
  std::vector<camera_frames::FormatOption> formatsOf(std::uint32_t nodeId);

  // Called, on the loop thread, when a node leaves the registry or the
  // daemon goes away. Set them with the lock held.
  void onNodeRemoved(std::function<void(std::uint32_t nodeId)> handler) { nodeRemoved_ = std::move(handler); }
  void onDaemonLost(std::function<void()> handler) { daemonLost_ = std::move(handler); }

 private:
  struct Port {
    std::uint32_t nodeId = 0;
    bool output = false;
  };

  bool connect();
  // Waits until the daemon has handled every request sent before; false when
  // it does not answer in time. Call with the lock held.
  bool roundTrip();

  static void onGlobal(void* self, std::uint32_t id, std::uint32_t permissions, const char* type, std::uint32_t version,
                       const spa_dict* props);
  static void onGlobalRemove(void* self, std::uint32_t id);
  static void onDone(void* self, std::uint32_t id, int seq);
  static void onError(void* self, std::uint32_t id, int seq, int res, const char* message);

  ThreadLoop loop_;
  Context context_;
  Core core_;
  Hook coreHook_;
  Registry registry_;
  Hook registryHook_;

  // Touched on the loop thread, or with its lock held.
  std::map<std::uint32_t, CameraNode> cameras_;
  std::map<std::uint32_t, Port> ports_;
  int pendingSync_ = 0;
  bool synced_ = false;
  bool lost_ = false;
  bool denied_ = false;
  std::function<void(std::uint32_t)> nodeRemoved_;
  std::function<void()> daemonLost_;
};

}  // namespace dovrin::platform::pipewire
