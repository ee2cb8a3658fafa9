// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/portal/portal.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/screen.h"

namespace dovrin::platform::portal {
namespace {

constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kDesktop = "org.freedesktop.portal.Desktop";
constexpr const char* kDesktopPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr std::chrono::milliseconds kCallTimeout{std::chrono::seconds(10)};

Error busFailure(const std::string& what, int r) {
  return Error{what + ": " + std::strerror(r < 0 ? -r : r)};
}

Result<BusPtr> openSessionBus() {
  sd_bus* raw = nullptr;
  if (const int r = sd_bus_open_user(&raw); r < 0) return busFailure("cannot connect to the session bus", r);
  return BusPtr(raw);
}

// The bus daemon answers these itself, at once, whatever the portal is doing.
bool portalOwned(sd_bus* b) {
  BusError error;
  int owned = 0;
  sd_bus_message* rawReply = nullptr;
  if (sd_bus_call_method(b, kBus, kBusPath, kBus, "NameHasOwner", error.get(), &rawReply, "s", kDesktop) < 0)
    return false;
  MessagePtr reply(rawReply);
  return sd_bus_message_read(reply.get(), "b", &owned) >= 0 && owned;
}

bool portalActivatable(sd_bus* b) {
  BusError error;
  sd_bus_message* rawReply = nullptr;
  if (sd_bus_call_method(b, kBus, kBusPath, kBus, "ListActivatableNames", error.get(), &rawReply, "") < 0) return false;
  MessagePtr reply(rawReply);
  if (sd_bus_message_enter_container(reply.get(), 'a', "s") < 0) return false;
  const char* name = nullptr;
  while (sd_bus_message_read(reply.get(), "s", &name) > 0)
    if (std::strcmp(name, kDesktop) == 0) return true;
  return false;
}

PortalPresence presenceOn(sd_bus* b) {
  if (portalOwned(b)) return PortalPresence::running;
  return portalActivatable(b) ? PortalPresence::activatable : PortalPresence::absent;
}

std::string seconds(std::chrono::milliseconds t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t).count()) + " s";
}

// What a failed first call to the portal means for the host.
Error unreachable(const BusError& error, int r, PortalPresence presence, std::chrono::milliseconds limit) {
  if (r == -ETIMEDOUT || error.is(SD_BUS_ERROR_NO_REPLY) || error.is(SD_BUS_ERROR_TIMEOUT) ||
      error.is("org.freedesktop.DBus.Error.TimedOut"))
    return Error{presence == PortalPresence::running ? "the desktop portal did not answer within " + seconds(limit)
                                                     : "the desktop portal did not start within " + seconds(limit)};
  if (error.is(SD_BUS_ERROR_SERVICE_UNKNOWN) || error.is(SD_BUS_ERROR_NAME_HAS_NO_OWNER))
    return Error{"no desktop portal on the session bus"};
  if (error.is(SD_BUS_ERROR_UNKNOWN_INTERFACE) || error.is(SD_BUS_ERROR_UNKNOWN_PROPERTY) ||
      error.is(SD_BUS_ERROR_INVALID_ARGS))
    return Error{"the desktop portal offers no screen casting"};
  if (std::string_view(error.name()).starts_with("org.freedesktop.DBus.Error.Spawn."))
    return Error{std::string("the desktop portal failed to start: ") + error.message()};
  return Error{std::string("the ScreenCast portal does not answer: ") + error.message()};
}

// Calls `entry(key, m)` for each entry of an a{sv} dictionary; `entry`
// returns 1 when it read the variant, 0 to have it skipped, or a negative errno.
int forEachEntry(sd_bus_message* m, const std::function<int(const std::string&, sd_bus_message*)>& entry) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    if ((r = entry(key, m)) < 0) return r;
    if (r == 0 && (r = sd_bus_message_skip(m, "v")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// A string or object path in a variant (portals have sent both for handles).
int readTextVariant(sd_bus_message* m, std::string& out) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return r;
  if (type != 'v' || !contents || (std::strcmp(contents, "s") != 0 && std::strcmp(contents, "o") != 0)) return 0;
  const char* text = nullptr;
  if ((r = sd_bus_message_read(m, "v", contents, &text)) < 0) return r;
  out = text ? text : "";
  return 1;
}

int readPair(sd_bus_message* m, std::optional<std::int32_t>& a, std::optional<std::int32_t>& b) {
  std::int32_t x = 0, y = 0;
  const int r = sd_bus_message_read(m, "v", "(ii)", &x, &y);
  if (r < 0) return r;
  a = x;
  b = y;
  return 1;
}

int readStreams(sd_bus_message* m, std::vector<SharedStream>& streams) {
  int r = sd_bus_message_enter_container(m, 'v', "a(ua{sv})");
  if (r < 0) return r;
  if ((r = sd_bus_message_enter_container(m, 'a', "(ua{sv})")) < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "ua{sv}")) > 0) {
    SharedStream s;
    if ((r = sd_bus_message_read(m, "u", &s.node)) < 0) return r;
    r = forEachEntry(m, [&s](const std::string& key, sd_bus_message* v) {
      if (key == "position") return readPair(v, s.x, s.y);
      if (key == "size") return readPair(v, s.width, s.height);
      return 0;
    });
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    streams.push_back(s);
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  return 1;
}

int appendEntry(sd_bus_message* m, const char* key, const char* type, const void* value) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r < 0) return r;
  if ((r = sd_bus_message_append_basic(m, 's', key)) < 0) return r;
  if ((r = sd_bus_message_open_container(m, 'v', type)) < 0) return r;
  if ((r = sd_bus_message_append_basic(m, type[0], value)) < 0) return r;
  if ((r = sd_bus_message_close_container(m)) < 0) return r;
  return sd_bus_message_close_container(m);
}

}  // namespace

PortalPresence portalPresence() {
  auto bus = openSessionBus();
  return bus ? presenceOn(bus.value().get()) : PortalPresence::absent;
}

Result<std::unique_ptr<ScreenCastPortal>> ScreenCastPortal::connect(std::chrono::milliseconds startLimit) {
  auto bus = openSessionBus();
  if (!bus) return bus.error();
  auto portal = std::make_unique<ScreenCastPortal>(Key{}, std::move(bus.value()));
  sd_bus* b = portal->bus_.get();
  const char* unique = nullptr;
  if (const int r = sd_bus_get_unique_name(b, &unique); r < 0) return busFailure("no name on the session bus", r);
  portal->sender_ = unique + 1;  // without the leading ':'
  for (char& c : portal->sender_)
    if (c == '.') c = '_';
  // Told apart first: with no portal to start the answer comes at once, not after the limit.
  const PortalPresence presence = presenceOn(b);
  if (presence == PortalPresence::absent) return Error{"no desktop portal on the session bus"};
  // The first call starts a portal that is not running yet; the bus holds it until the portal answers.
  sd_bus_set_method_call_timeout(b, static_cast<std::uint64_t>(startLimit.count()) * 1000);
  BusError error;
  if (const int r = sd_bus_get_property_trivial(b, kDesktop, kDesktopPath, kScreenCast, "version", error.get(), 'u',
                                                &portal->version_);
      r < 0)
    return unreachable(error, r, presence, startLimit);
  BusError modesError;
  sd_bus_get_property_trivial(b, kDesktop, kDesktopPath, kScreenCast, "AvailableCursorModes", modesError.get(), 'u',
                              &portal->cursorModes_);
  sd_bus_set_method_call_timeout(b, static_cast<std::uint64_t>(kCallTimeout.count()) * 1000);
  return portal;
}

ScreenCastPortal::~ScreenCastPortal() {
  close();
}

Result<ScreenCastPortal::Response> ScreenCastPortal::request(
    const char* method, const std::function<int(sd_bus_message*, const std::string&)>& fill,
    std::chrono::milliseconds timeout) {
  sd_bus* b = bus_.get();
  const std::string token = "dovrin" + std::to_string(++requests_);
  const std::string path = std::string(kDesktopPath) + "/request/" + sender_ + "/" + token;
  struct Waiting {
    MessagePtr response;
  } waiting;
  // Subscribed before the call, so that an answer that comes at once is not missed.
  sd_bus_slot* rawSlot = nullptr;
  int r = sd_bus_match_signal(
      b, &rawSlot, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
      [](sd_bus_message* m, void* data, sd_bus_error*) {
        static_cast<Waiting*>(data)->response.reset(sd_bus_message_ref(m));
        return 0;
      },
      &waiting);
  if (r < 0) return busFailure(std::string("cannot watch the portal's answer to ") + method, r);
  SlotPtr slot(rawSlot);

  sd_bus_message* rawCall = nullptr;
  if ((r = sd_bus_message_new_method_call(b, &rawCall, kDesktop, kDesktopPath, kScreenCast, method)) < 0)
    return busFailure(std::string("cannot build ") + method, r);
  MessagePtr call(rawCall);
  if ((r = fill(call.get(), token)) < 0) return busFailure(std::string("cannot build ") + method, r);
  BusError error;
  sd_bus_message* rawReply = nullptr;
  if (sd_bus_call(b, call.get(), 0, error.get(), &rawReply) < 0)
    return Error{std::string("the ScreenCast portal refused ") + method + ": " + error.message()};
  MessagePtr reply(rawReply);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!waiting.response) {
    r = sd_bus_process(b, nullptr);
    if (r < 0) return busFailure(std::string("lost the session bus while waiting for ") + method, r);
    if (r > 0) continue;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      return Error{std::string("the ScreenCast portal did not answer ") + method + " in time"};
    r = sd_bus_wait(b, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
    if (r < 0) return busFailure(std::string("lost the session bus while waiting for ") + method, r);
  }
  Response response;
  if ((r = sd_bus_message_read(waiting.response.get(), "u", &response.code)) < 0)
    return busFailure(std::string("unreadable answer to ") + method, r);
  response.message = std::move(waiting.response);
  return response;
}

Result<ScreenCastPortal::Started> ScreenCastPortal::start(const StartOptions& options) {
  close();
  auto created = request(
      "CreateSession",
      [](sd_bus_message* m, const std::string& token) {
        return sd_bus_message_append(m, "a{sv}", 2, "handle_token", "s", token.c_str(), "session_handle_token", "s",
                                     "dovrin");
      },
      kCallTimeout);
  if (!created) return created.error();
  if (created.value().code != 0) return Error{"the ScreenCast portal could not create a session"};
  std::string session;
  int r = forEachEntry(created.value().message.get(), [&session](const std::string& key, sd_bus_message* v) {
    return key == "session_handle" ? readTextVariant(v, session) : 0;
  });
  if (r < 0 || session.empty()) return Error{"the ScreenCast portal created a session without a handle"};
  session_ = session;
  sd_bus_slot* rawSlot = nullptr;
  if (sd_bus_match_signal(bus_.get(), &rawSlot, nullptr, session_.c_str(), kSession, "Closed", &closedSignal, this) >=
      0)
    closedSlot_.reset(rawSlot);

  const std::uint32_t cursor = static_cast<std::uint32_t>(options.cursor);
  const bool canPersist = version_ >= 4;
  auto selected = request(
      "SelectSources",
      [&](sd_bus_message* m, const std::string& token) {
        const std::uint32_t monitors = 1, persist = 2;
        const int several = 1;  // one consent for all the monitors a user wants to record
        int q = sd_bus_message_append(m, "o", session_.c_str());
        if (q < 0 || (q = sd_bus_message_open_container(m, 'a', "{sv}")) < 0) return q;
        if ((q = appendEntry(m, "handle_token", "s", token.c_str())) < 0) return q;
        if ((q = appendEntry(m, "types", "u", &monitors)) < 0) return q;
        if ((q = appendEntry(m, "multiple", "b", &several)) < 0) return q;
        if (version_ >= 2 && (cursorModes_ & cursor) && (q = appendEntry(m, "cursor_mode", "u", &cursor)) < 0) return q;
        if (canPersist && (q = appendEntry(m, "persist_mode", "u", &persist)) < 0) return q;
        if (canPersist && !options.restoreToken.empty() &&
            (q = appendEntry(m, "restore_token", "s", options.restoreToken.c_str())) < 0)
          return q;
        return sd_bus_message_close_container(m);
      },
      kCallTimeout);
  if (!selected) return selected.error();
  if (selected.value().code != 0) return Error{"the ScreenCast portal refused the source selection"};

  auto started = request(
      "Start",
      [this](sd_bus_message* m, const std::string& token) {
        return sd_bus_message_append(m, "osa{sv}", session_.c_str(), "", 1, "handle_token", "s", token.c_str());
      },
      options.answerTimeout);
  if (!started) return started.error();
  if (started.value().code == 1) return Error{ErrorCode::userDeclined, "the user declined to share the screen"};
  if (started.value().code != 0) return Error{"the ScreenCast portal could not start the session"};
  Started result;
  r = forEachEntry(started.value().message.get(), [&result](const std::string& key, sd_bus_message* v) {
    if (key == "streams") return readStreams(v, result.streams);
    if (key == "restore_token") return readTextVariant(v, result.restoreToken);
    return 0;
  });
  if (r < 0) return busFailure("unreadable answer of the ScreenCast portal's Start", r);
  if (result.streams.empty()) return Error{"the ScreenCast portal started a session without streams"};
  return result;
}

Result<UniqueFd> ScreenCastPortal::openPipeWireRemote() {
  BusError error;
  sd_bus_message* rawReply = nullptr;
  if (sd_bus_call_method(bus_.get(), kDesktop, kDesktopPath, kScreenCast, "OpenPipeWireRemote", error.get(), &rawReply,
                         "oa{sv}", session_.c_str(), 0) < 0)
    return Error{std::string("the ScreenCast portal gave no PipeWire remote: ") + error.message()};
  MessagePtr reply(rawReply);
  int fd = -1;
  if (const int r = sd_bus_message_read(reply.get(), "h", &fd); r < 0)
    return busFailure("unreadable PipeWire remote from the ScreenCast portal", r);
  // The message owns the descriptor it carries.
  UniqueFd own(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!own.valid()) return Error{std::string("cannot keep the PipeWire remote: ") + std::strerror(errno)};
  return own;
}

void ScreenCastPortal::close() {
  closedSlot_.reset();
  if (session_.empty()) return;
  BusError error;
  sd_bus_call_method(bus_.get(), kDesktop, session_.c_str(), kSession, "Close", error.get(), nullptr, "");
  session_.clear();
}

int ScreenCastPortal::fd() const {
  return sd_bus_get_fd(bus_.get());
}

void ScreenCastPortal::process() {
  while (sd_bus_process(bus_.get(), nullptr) > 0) {
  }
}

int ScreenCastPortal::closedSignal(sd_bus_message*, void* self, sd_bus_error*) {
  auto* portal = static_cast<ScreenCastPortal*>(self);
  portal->session_.clear();  // nothing left to close
  if (portal->closed_) portal->closed_();
  return 0;
}

}  // namespace dovrin::platform::portal
