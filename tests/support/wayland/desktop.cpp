// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/wayland/desktop.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace dovrin::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 60s;  // generous for a loaded machine; 1 to 3 s is usual (KDE: 3 to 8 s)

}  // namespace

std::unique_ptr<WaylandDesktop> WaylandDesktop::start(const Options& options, std::string* why) {
  std::vector<std::string> argv{WAYLAND_DESKTOP_SCRIPT};
  if (!options.seedStore.empty()) argv.insert(argv.end(), {"--seed", options.seedStore});
  if (!options.monitors.empty()) {
    std::string sizes;
    for (const auto& m : options.monitors) sizes += (sizes.empty() ? "" : ",") + m;
    argv.insert(argv.end(), {"--monitors", sizes});
  }
  if (options.portal == Options::Portal::none) argv.push_back("--no-portal");
  if (options.portal == Options::Portal::cold)
    argv.insert(argv.end(), {"--portal-delay", std::to_string(options.portalDelaySeconds)});
  return launch(argv, why);
}

std::unique_ptr<WaylandDesktop> WaylandDesktop::startKde(std::string* why) {
  return launch({KDE_DESKTOP_SCRIPT}, why);
}

std::unique_ptr<WaylandDesktop> WaylandDesktop::launch(const std::vector<std::string>& argv, std::string* why) {
  auto script = std::make_unique<HostedProcess>(argv, HostedProcess::Options{});
  auto desktop = std::make_unique<WaylandDesktop>(std::move(script));
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto line = desktop->script_->readLine(std::max(left, 0ms));
    if (!line) {
      *why = "the test desktop did not come up: " + desktop->script_->out() + desktop->script_->err();
      return nullptr;
    }
    if (*line == "READY") break;
    if (line->rfind("FAILED", 0) == 0) {
      desktop->script_->wait(10s);
      *why = "the test desktop did not come up: " + *line + "\n" + desktop->script_->err();
      return nullptr;
    }
    if (const auto eq = line->find('='); eq != std::string::npos)
      desktop->env_[line->substr(0, eq)] = line->substr(eq + 1);
  }
  return desktop;
}

WaylandDesktop::~WaylandDesktop() {
  // The script stops everything once its input ends.
  script_->closeStdin();
  if (!script_->wait(20s)) script_->kill(SIGKILL);
}

void WaylandDesktop::exportEnvironment() const {
  for (const auto& [name, value] : env_)
    if (name.find("_PID") == std::string::npos && name != "STARTUP_MS" && name != "KWIN_LOG")
      ::setenv(name.c_str(), value.c_str(), 1);
  ::unsetenv("DISPLAY");
}

std::string WaylandDesktop::value(const std::string& name) const {
  const auto found = env_.find(name);
  return found == env_.end() ? std::string() : found->second;
}

pid_t WaylandDesktop::mutterPid() const {
  return std::atoi(value("MUTTER_PID").c_str());
}
pid_t WaylandDesktop::kwinPid() const {
  return std::atoi(value("KWIN_PID").c_str());
}
pid_t WaylandDesktop::pipewirePid() const {
  return std::atoi(value("PIPEWIRE_PID").c_str());
}
double WaylandDesktop::startupMilliseconds() const {
  return std::atof(value("STARTUP_MS").c_str());
}

bool portalDialogShown() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_message* reply = nullptr;
  const char* xml = nullptr;
  // Requests live at /org/freedesktop/portal/desktop/request/SENDER/TOKEN.
  const bool shown =
      sd_bus_call_method(bus, "org.freedesktop.impl.portal.desktop.gnome", "/org/freedesktop/portal/desktop/request",
                         "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, &reply, "") >= 0 &&
      sd_bus_message_read(reply, "s", &xml) >= 0 && xml && std::strstr(xml, "<node name=");
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return shown;
}

struct RemotePointer::Bus {
  sd_bus* bus = nullptr;
  std::string session, stream;
  ~Bus() {
    if (bus && !session.empty())
      sd_bus_call_method(bus, "org.gnome.Mutter.RemoteDesktop", session.c_str(),
                         "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr, nullptr, "");
    if (bus) sd_bus_flush_close_unref(bus);
  }
  // Calls a method and reads one value of `type` from the reply, when given.
  bool call(const char* dest, const char* path, const char* iface, const char* method, const char* replyType,
            std::string* out, const char* signature, ...) {
    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    bool ok = sd_bus_message_new_method_call(bus, &m, dest, path, iface, method) >= 0;
    if (ok && signature) {
      va_list ap;
      va_start(ap, signature);
      ok = sd_bus_message_appendv(m, signature, ap) >= 0;
      va_end(ap);
    }
    ok = ok && sd_bus_call(bus, m, 0, &error, &reply) >= 0;
    if (ok && replyType) {
      const char* text = nullptr;
      ok = sd_bus_message_read(reply, replyType, &text) >= 0 && text;
      if (ok) *out = text;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    return ok;
  }
};

RemotePointer::RemotePointer(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}
RemotePointer::~RemotePointer() = default;

std::unique_ptr<RemotePointer> RemotePointer::open(std::string* why) {
  auto b = std::make_unique<Bus>();
  if (sd_bus_open_user(&b->bus) < 0) {
    *why = "no session bus";
    return nullptr;
  }
  const char* rd = "org.gnome.Mutter.RemoteDesktop";
  const char* sc = "org.gnome.Mutter.ScreenCast";
  std::string id, castSession;
  if (!b->call(rd, "/org/gnome/Mutter/RemoteDesktop", rd, "CreateSession", "o", &b->session, nullptr)) {
    *why = "mutter made no remote-desktop session";
    return nullptr;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* sessionId = nullptr;
  const int r = sd_bus_get_property_string(b->bus, rd, b->session.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                                           "SessionId", &error, &sessionId);
  sd_bus_error_free(&error);
  if (r < 0 || !sessionId) {
    *why = "the remote-desktop session has no id";
    return nullptr;
  }
  id = sessionId;
  std::free(sessionId);
  // Absolute pointer positions are given relative to a screen-cast stream of the monitor.
  if (!b->call(sc, "/org/gnome/Mutter/ScreenCast", sc, "CreateSession", "o", &castSession, "a{sv}", 1,
               "remote-desktop-session-id", "s", id.c_str()) ||
      !b->call(sc, castSession.c_str(), "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor", "o", &b->stream,
               "sa{sv}", "", 0) ||
      !b->call(rd, b->session.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr, nullptr, nullptr)) {
    *why = "mutter refused the remote-desktop set-up";
    return nullptr;
  }
  return std::make_unique<RemotePointer>(std::move(b));
}

bool RemotePointer::moveTo(double x, double y) {
  return bus_->call("org.gnome.Mutter.RemoteDesktop", bus_->session.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                    "NotifyPointerMotionAbsolute", nullptr, nullptr, "sdd", bus_->stream.c_str(), x, y);
}

bool RemotePointer::click(double x, double y) {
  constexpr std::int32_t kLeftButton = 0x110;
  const char* rd = "org.gnome.Mutter.RemoteDesktop";
  const char* iface = "org.gnome.Mutter.RemoteDesktop.Session";
  if (!moveTo(x, y)) return false;
  std::this_thread::sleep_for(150ms);  // input events are not acknowledged; give the pointer time to arrive
  const bool down =
      bus_->call(rd, bus_->session.c_str(), iface, "NotifyPointerButton", nullptr, nullptr, "ib", kLeftButton, 1);
  std::this_thread::sleep_for(50ms);
  const bool up =
      bus_->call(rd, bus_->session.c_str(), iface, "NotifyPointerButton", nullptr, nullptr, "ib", kLeftButton, 0);
  return down && up;
}

}  // namespace dovrin::test
