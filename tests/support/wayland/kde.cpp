// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/wayland/kde.h"

#include <linux/input-event-codes.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "fake-input-client-protocol.h"

namespace dovrin::test::kde {
namespace {

using namespace std::chrono_literals;

template <class T, auto Destroy>
struct Deleter {
  void operator()(T* p) const { Destroy(p); }
};
template <class T, auto Destroy>
using Owned = std::unique_ptr<T, Deleter<T, Destroy>>;

using Bus = Owned<sd_bus, sd_bus_flush_close_unref>;
using Message = Owned<sd_bus_message, sd_bus_message_unref>;

struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error); }
  std::string text(int r) const { return error.message ? error.message : std::strerror(-r); }
};

// QDataStream's Qt 5 encodings (big-endian): a QString is its UTF-16 byte
// count and its UTF-16 units; a QVariant is its type id, a null flag and
// its value.
enum QMetaType : std::uint32_t { kQVariantList = 9, kQString = 10, kQStringList = 11 };

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Test ids are ASCII, one UTF-16 unit per byte.
void putQString(std::vector<std::uint8_t>& out, const std::string& s) {
  putU32(out, static_cast<std::uint32_t>(s.size() * 2));
  for (const char c : s) {
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(c));
  }
}

void putVariantHeader(std::vector<std::uint8_t>& out, QMetaType type) {
  putU32(out, type);
  out.push_back(0);  // not null
}

std::string randomToken() {
  std::random_device random;
  std::uniform_int_distribution<int> hex(0, 15);
  std::string token;
  for (const int group : {8, 4, 4, 4, 12}) {
    if (!token.empty()) token += '-';
    for (int i = 0; i < group; ++i) token += "0123456789abcdef"[hex(random)];
  }
  return token;
}

Bus openSessionBus(std::string* why) {
  sd_bus* bus = nullptr;
  if (const int r = sd_bus_open_user(&bus); r < 0) {
    *why = std::string("no session bus: ") + std::strerror(-r);
    return nullptr;
  }
  return Bus(bus);
}

// The permission store's Set(table, create, id, {app: [permission]}, data),
// with data ("KDE", 1, <payload bytes>).
int appendConsent(sd_bus_message* m, const std::string& token, const std::vector<std::uint8_t>& payload) {
  int r = sd_bus_message_append(m, "sbs", "screencast", 1, token.c_str());
  if (r >= 0) r = sd_bus_message_append(m, "a{sas}", 1, "", 1, "yes");
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(suv)");
  if (r >= 0) r = sd_bus_message_open_container(m, 'r', "suv");
  if (r >= 0) r = sd_bus_message_append(m, "su", "KDE", 1u);
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "ay");
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', payload.data(), payload.size());
  for (int i = 0; i < 3 && r >= 0; ++i) r = sd_bus_message_close_container(m);
  return r;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a KWin script that prints the id of each window captioned `caption`,
// then an end line, into KWin's log. The id, empty when there is none, or
// nothing (the reason in `why`) when the script did not run or end in time.
std::optional<std::string> runWindowScript(sd_bus* bus, const std::string& caption, const std::string& kwinLog,
                                           std::chrono::steady_clock::time_point deadline, std::string* why) {
  static int runs = 0;
  const std::string plugin = "dovrin-window-id-" + std::to_string(::getpid()) + "-" + std::to_string(++runs);
  const std::string script = kwinLog + "." + plugin + ".js";
  std::ofstream(script) << "var clients = workspace.clientList();\n"
                        << "for (var i = 0; i < clients.length; ++i)\n"
                        << "  if (clients[i].caption === \"" << caption << "\")\n"
                        << "    print(\"" << plugin << " id \" + clients[i].internalId);\n"
                        << "print(\"" << plugin << " end\");\n";
  BusError loadError, startError;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                             &loadError.error, &reply, "ss", script.c_str(), plugin.c_str());
  Message loaded(reply);
  if (r >= 0)
    r = sd_bus_call_method(bus, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "start", &startError.error,
                           nullptr, nullptr);
  std::optional<std::string> id;
  if (r < 0) {
    *why = "kwin did not run the script: " + loadError.text(r) + startError.text(r);
  } else {
    // KWin runs the script from its own event loop: read its log until the end line shows.
    const std::string idLine = plugin + " id ", endLine = plugin + " end";
    for (;;) {
      const auto log = fileText(kwinLog);
      if (log.find(endLine) != std::string::npos) {
        const auto at = log.find(idLine);
        const auto begin = at + idLine.size();
        id = at == std::string::npos ? std::string() : log.substr(begin, log.find('\n', begin) - begin);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        *why = "kwin did not finish the script in time";
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  sd_bus_call_method(bus, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript", nullptr, nullptr, "s",
                     plugin.c_str());
  std::remove(script.c_str());
  return id;
}

}  // namespace

std::vector<std::uint8_t> restorePayload(const std::vector<std::string>& outputs,
                                         const std::vector<std::string>& windows) {
  std::vector<std::uint8_t> out;
  putU32(out, 2);  // entries of the QVariantMap
  putQString(out, "outputs");
  putVariantHeader(out, kQVariantList);
  putU32(out, static_cast<std::uint32_t>(outputs.size()));
  for (const auto& id : outputs) {
    putVariantHeader(out, kQString);
    putQString(out, id);
  }
  putQString(out, "windows");
  putVariantHeader(out, kQStringList);
  putU32(out, static_cast<std::uint32_t>(windows.size()));
  for (const auto& id : windows) putQString(out, id);
  return out;
}

std::string keepConsent(const std::vector<std::uint8_t>& payload, std::string* why) {
  auto bus = openSessionBus(why);
  if (!bus) return {};
  const auto token = randomToken();
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &raw, "org.freedesktop.impl.portal.PermissionStore",
                                         "/org/freedesktop/impl/portal/PermissionStore",
                                         "org.freedesktop.impl.portal.PermissionStore", "Set");
  Message call(raw);
  if (r >= 0) r = appendConsent(call.get(), token, payload);
  BusError error;
  sd_bus_message* reply = nullptr;
  if (r >= 0) r = sd_bus_call(bus.get(), call.get(), 10'000'000, &error.error, &reply);
  Message owned(reply);
  if (r < 0) {
    *why = "the permission store refused the consent: " + error.text(r);
    return {};
  }
  return token;
}

std::string windowId(const std::string& caption, const std::string& kwinLog, std::chrono::milliseconds timeout,
                     std::string* why) {
  if (caption.find_first_of("\"\\\n") != std::string::npos) {
    *why = "a caption the script cannot quote: " + caption;
    return {};
  }
  auto bus = openSessionBus(why);
  if (!bus) return {};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The window may not be there yet: ask again until the deadline.
  do {
    const auto answer = runWindowScript(bus.get(), caption, kwinLog, deadline, why);
    if (!answer) return {};
    if (!answer->empty()) return *answer;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  *why = "kwin showed no window captioned \"" + caption + "\"";
  return {};
}

struct FakePointer::Connection {
  Owned<wl_display, wl_display_disconnect> display;
  Owned<wl_registry, wl_registry_destroy> registry;
  Owned<org_kde_kwin_fake_input, org_kde_kwin_fake_input_destroy> input;

  bool flush() { return wl_display_roundtrip(display.get()) >= 0; }
};

namespace {

constexpr std::uint32_t kAbsoluteMotionVersion = 3;

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* iface, std::uint32_t version) {
  auto* c = static_cast<FakePointer::Connection*>(data);
  if (std::strcmp(iface, org_kde_kwin_fake_input_interface.name) == 0 && version >= kAbsoluteMotionVersion)
    c->input.reset(static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, kAbsoluteMotionVersion)));
}
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener{onGlobal, onGlobalRemove};

}  // namespace

FakePointer::FakePointer(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
FakePointer::~FakePointer() = default;

std::unique_ptr<FakePointer> FakePointer::open(std::string* why) {
  auto c = std::make_unique<Connection>();
  c->display.reset(wl_display_connect(nullptr));
  if (!c->display) {
    *why = "cannot connect to the compositor";
    return nullptr;
  }
  c->registry.reset(wl_display_get_registry(c->display.get()));
  wl_registry_add_listener(c->registry.get(), &kRegistryListener, c.get());
  if (!c->flush() || !c->input) {
    *why = "the compositor offers no org_kde_kwin_fake_input (version 3 or later)";
    return nullptr;
  }
  org_kde_kwin_fake_input_authenticate(c->input.get(), "dovrin tests", "clicks the portal's dialog");
  if (!c->flush()) {
    *why = "the compositor dropped the fake-input client";
    return nullptr;
  }
  return std::make_unique<FakePointer>(std::move(c));
}

bool FakePointer::moveTo(double x, double y) {
  org_kde_kwin_fake_input_pointer_motion_absolute(connection_->input.get(), wl_fixed_from_double(x),
                                                  wl_fixed_from_double(y));
  return connection_->flush();
}

bool FakePointer::click(double x, double y) {
  if (!moveTo(x, y)) return false;
  std::this_thread::sleep_for(150ms);  // input events are not acknowledged; give the pointer time to arrive
  org_kde_kwin_fake_input_button(connection_->input.get(), BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
  const bool down = connection_->flush();
  std::this_thread::sleep_for(50ms);
  org_kde_kwin_fake_input_button(connection_->input.get(), BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
  return down && connection_->flush();
}

}  // namespace dovrin::test::kde
