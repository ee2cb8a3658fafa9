// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/v4l2/discovery.h"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "platform/utf8.h"

// The header spells the flags as numbers; this stops the build on a target whose fcntl.h gives
// them other values.
static_assert(dovrin::platform::v4l2::kOpenFlags == (O_RDWR | O_NONBLOCK | O_CLOEXEC));

namespace dovrin::platform::v4l2 {
namespace {

const std::string kDev = "/dev";
const std::string kById = "/dev/v4l/by-id";

// The N of "videoN", or none for any other name.
std::optional<unsigned long> nodeNumber(const std::string& name) {
  constexpr std::string_view prefix = "video";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string digits = name.substr(prefix.size());
  // Nine digits at most fit any unsigned long, so stoul cannot overflow. "video10" gives 10, while
  // "video1a" gives none.
  if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoul(digits);
}

// Sorts by number, not by text, so that video2 comes before video10. This order becomes the order
// of the devices, the first of which is the default camera.
std::vector<std::string> videoNodes(const Syscalls& sys) {
  std::vector<std::pair<unsigned long, std::string>> numbered;
  for (const auto& name : sys.listDir(kDev))
    if (const auto n = nodeNumber(name)) numbered.emplace_back(*n, kDev + "/" + name);
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::string> paths;
  for (auto& [n, path] : numbered) paths.push_back(std::move(path));
  return paths;
}

// The persistent names udev gives each node, keyed by the node they point at.
std::map<std::string, std::string> persistentNames(const Syscalls& sys) {
  // Sorted so that the choice among several names for one node does not depend on the order in
  // which the folder is listed.
  std::vector<std::string> names = sys.listDir(kById);
  std::sort(names.begin(), names.end());
  std::map<std::string, std::string> byNode;
  for (const auto& name : names) {
    const std::string target = sys.realPath(kById + "/" + name);
    if (!target.empty()) byNode.emplace(target, name);  // the first name in order wins
  }
  return byNode;
}

// The driver's text fields have a fixed size, so the length is bounded by the field in case no
// terminating zero is found.
std::string fixedText(const std::uint8_t* bytes, std::size_t size) {
  const auto* p = reinterpret_cast<const char*>(bytes);
  return std::string(p, ::strnlen(p, size));
}

bool isCaptureNode(const v4l2_capability& cap) {
  // `capabilities` covers the whole device, `device_caps` this node alone. A camera's metadata
  // node can share the former with its video node, so the latter is used when the driver fills it
  // in.
  const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

struct Node {
  std::string path;
  std::string card;
  std::string busInfo;
};

}  // namespace

Discovery discover(const std::shared_ptr<const Syscalls>& sys) {
  Discovery found;
  std::vector<Node> nodes;
  for (const auto& path : videoNodes(*sys)) {
    const int fd = sys->open(path, kOpenFlags);
    // One refused node is enough to set this, even if others open. Other failures, such as a node
    // that has vanished, just skip the node.
    if (fd == -EACCES || fd == -EPERM) found.denied = true;
    if (fd < 0) continue;
    // Closes the node at the end of each round, also when `continue` skips it.
    const UniqueFd owned = ownFd(sys, fd);
    v4l2_capability cap{};
    if (sys->ioctl(fd, VIDIOC_QUERYCAP, &cap) < 0 || !isCaptureNode(cap)) continue;
    nodes.push_back({path, fixedText(cap.card, sizeof cap.card), fixedText(cap.bus_info, sizeof cap.bus_info)});
  }

  const auto byId = persistentNames(*sys);
  std::map<std::string, int> seenBus;
  for (const auto& node : nodes) {
    std::string id;
    // The keys of byId are resolved paths, so the node's own path is resolved too before the
    // lookup.
    const std::string resolved = sys->realPath(node.path);
    if (const auto it = byId.find(resolved.empty() ? node.path : resolved); it != byId.end()) {
      id = it->second;
    } else {
      // Without udev's names, the port the camera sits on is what stays put.
      id = node.busInfo.empty() ? node.path : node.busInfo;
      // Keeps ids distinct when one port carries several capture nodes: the first keeps "usb-1",
      // the next becomes "usb-1#1". The numbers follow node order and count only nodes without a
      // persistent name.
      if (const int n = seenBus[id]++; n > 0) id += "#" + std::to_string(n);
    }
    std::string name = sanitizedUtf8(node.card);
    // A card name that is empty once sanitized would leave the user nothing to choose by, so the
    // path stands in.
    if (name.empty()) name = node.path;
    found.devices.push_back(std::make_shared<V4L2Device>(node.path, sanitizedUtf8(id), std::move(name)));
  }
  return found;
}

}  // namespace dovrin::platform::v4l2
