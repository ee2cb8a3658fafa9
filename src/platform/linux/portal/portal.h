// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/linux/portal/bus_handles.h"

namespace dovrin::platform::portal {

// Cursor modes of the ScreenCast portal (bit values of AvailableCursorModes).
enum class CursorMode : std::uint32_t { hidden = 1, embedded = 2, metadata = 4 };

// One PipeWire stream the portal shares, with where it lies on the desktop
// when the portal says so (logical pixels).
struct SharedStream {
  std::uint32_t node = 0;
  std::optional<std::int32_t> x, y, width, height;
};

// How long a portal that is starting is waited for: a new login's takes
// seconds (KDE's 3 to 7 on a busy machine).
inline constexpr std::chrono::seconds kPortalStartLimit{30};

// Whether the session bus has the desktop portal: running, or to be started
// by the bus for the first call (a new login), or not at all.
enum class PortalPresence { absent, activatable, running };
PortalPresence portalPresence();

// A session of org.freedesktop.portal.ScreenCast on the session bus. Not
// thread-safe: one thread at a time uses it.
class ScreenCastPortal {
 public:
  // The portal on the session bus, or why it cannot be reached. A portal that
  // is still starting is waited for up to `startLimit`.
  static Result<std::unique_ptr<ScreenCastPortal>> connect(std::chrono::milliseconds startLimit);
  // Made only through connect().
  struct Key {
   private:
    friend class ScreenCastPortal;
    Key() = default;
  };
  ScreenCastPortal(Key, BusPtr bus) : bus_(std::move(bus)) {}
  ~ScreenCastPortal();
  ScreenCastPortal(const ScreenCastPortal&) = delete;
  ScreenCastPortal& operator=(const ScreenCastPortal&) = delete;

  std::uint32_t version() const { return version_; }
  std::uint32_t cursorModes() const { return cursorModes_; }

  struct StartOptions {
    CursorMode cursor = CursorMode::embedded;
    std::string restoreToken;  // empty: the desktop asks the user
    std::chrono::milliseconds answerTimeout{std::chrono::minutes(10)};
  };
  struct Started {
    std::vector<SharedStream> streams;
    std::string restoreToken;  // empty when the portal returned none
  };
  // CreateSession, SelectSources (the monitors the user picks, kept until
  // revoked), Start. A declined dialog is an error with code ErrorCode::userDeclined.
  Result<Started> start(const StartOptions& options);
  // The descriptor of the PipeWire remote that carries the session's streams.
  Result<UniqueFd> openPipeWireRemote();
  // Ends the session; the kept consent stays.
  void close();

  // Called (from process()) when the desktop ends the session.
  void onClosed(std::function<void()> closed) { closed_ = std::move(closed); }
  // The bus descriptor to poll for input, and the dispatch of what arrived.
  int fd() const;
  void process();

 private:
  struct Response {
    std::uint32_t code = 2;
    MessagePtr message;  // positioned at the results dictionary
  };
  Result<Response> request(const char* method, const std::function<int(sd_bus_message*, const std::string&)>& fill,
                           std::chrono::milliseconds timeout);
  static int closedSignal(sd_bus_message* m, void* self, sd_bus_error*);

  BusPtr bus_;
  std::string sender_;  // our unique name, as request paths spell it
  std::uint32_t version_ = 0;
  std::uint32_t cursorModes_ = 0;
  std::string session_;
  SlotPtr closedSlot_;
  std::function<void()> closed_;
  int requests_ = 0;
};

}  // namespace dovrin::platform::portal
