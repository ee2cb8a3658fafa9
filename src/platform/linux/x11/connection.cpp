// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/x11/connection.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/linux/x11/notices.h"

namespace dovrin::platform::x11 {
namespace {

// An unset DISPLAY and an empty one are treated alike. The pointer is tested before it is read,
// because getenv gives null for an unset variable.
std::string nameOfDisplay() {
  const char* d = std::getenv("DISPLAY");
  return d && *d ? d : "";
}

bool atLeast(std::uint32_t major, std::uint32_t minor, std::uint32_t wantMajor, std::uint32_t wantMinor) {
  return major > wantMajor || (major == wantMajor && minor >= wantMinor);
}

}  // namespace

// Takes the codes of xcb_connection_has_error. A code not listed still yields a message, with its
// number in it.
std::string describeConnectionError(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "socket, pipe or stream error";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "an extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "request longer than the server accepts";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "cannot parse the display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "no such screen on the display";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
      return "passing a file descriptor failed";
    default:
      return "error " + std::to_string(code);
  }
}

Connection::Connection(ConnectionPtr conn, const xcb_screen_t* screen, std::string displayName)
    : conn_(std::move(conn)), screen_(screen), displayName_(std::move(displayName)) {}

// Gives either a connection that has been probed and was still working at the end, or an Error
// naming the display. Each early return lets the ConnectionPtr dispose of the connection.
Result<std::unique_ptr<Connection>> Connection::open() {
  const std::string name = nameOfDisplay();
  if (name.empty()) return Error{"cannot connect to the X server: DISPLAY is not set"};
  int screenNumber = 0;
  // xcb_connect returns an object even when it fails, so failure is read from
  // xcb_connection_has_error and not from a null test. It also fills screenNumber from the display
  // name: ":0.1" gives 1.
  ConnectionPtr conn(xcb_connect(name.c_str(), &screenNumber));
  if (const int err = xcb_connection_has_error(conn.get()))
    return Error{"cannot connect to the X server at " + name + ": " + describeConnectionError(err)};
  const xcb_setup_t* setup = xcb_get_setup(conn.get());
  auto it = xcb_setup_roots_iterator(setup);
  // rem counts the screens left, the current one included. With two screens, number 1 stops with
  // rem at 1, while number 2 runs rem down to 0 and is reported below.
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return Error{"X server at " + name + " has no screen " + std::to_string(screenNumber)};
  // The screen pointer refers to setup data that belongs to the xcb connection, so it is valid
  // only as long as that connection lives.
  std::unique_ptr<Connection> c(new Connection(std::move(conn), it.data, name));
  c->probeExtensions();
  c->internAtoms();
  // Both steps above skip replies that fail, so a connection lost midway would otherwise pass for
  // a server without extensions.
  if (auto f = c->failure()) return *f;
  return c;
}

// Reads the state xcb keeps locally, without a round trip. An xcb connection that has failed never
// recovers.
std::optional<Error> Connection::failure() const {
  if (const int err = xcb_connection_has_error(conn_.get()))
    return Error{"lost the connection to the X server at " + displayName_ + ": " + describeConnectionError(err)};
  return std::nullopt;
}

bool Connection::pointerImages() const {
  // Static, so one flag serves all connections of the process.
  static std::once_flag said;
  if (!ext_.xfixes)
    noticeOnce(said, "X server at " + displayName_ + " lacks XFixes 2.0: the pointer is left out of the frames");
  return ext_.xfixes;
}

void Connection::noticeNoSharedMemory() const {
  static std::once_flag said;
  // With the extension flag set, shared memory was offered but did not work, hence "refuses";
  // "lacks" also covers a version below 1.2.
  noticeOnce(said, "X server at " + displayName_ + (ext_.shm ? " refuses" : " lacks") +
                       " shared memory (MIT-SHM 1.2): frames are read the slow way");
}

Error Connection::missing(const std::string& extension, const std::string& purpose) const {
  return Error{"X server at " + displayName_ + " lacks " + extension + ", needed " + purpose};
}

// Works in rounds of presence, versions and replies, sending a whole round before waiting, so that
// seven extensions do not cost seven waits each time. An extension that is absent or whose reply
// fails leaves its fields in ext_ untouched.
void Connection::probeExtensions() {
  xcb_connection_t* c = conn_.get();
  // Every extension is asked at once, then the replies are collected.
  const xcb_extension_t* all[] = {&xcb_shm_id,    &xcb_randr_id,  &xcb_composite_id, &xcb_xfixes_id,
                                  &xcb_damage_id, &xcb_render_id, &xcb_res_id};
  for (auto* e : all) xcb_prefetch_extension_data(c, const_cast<xcb_extension_t*>(e));
  // Waits for the prefetched answer if it has not come yet. The data belongs to xcb's cache and
  // must not be freed.
  auto present = [&](xcb_extension_t* e) {
    const auto* d = xcb_get_extension_data(c, e);
    return d && d->present;
  };
  const bool shm = present(&xcb_shm_id), randr = present(&xcb_randr_id), composite = present(&xcb_composite_id),
             xfixes = present(&xcb_xfixes_id), damage = present(&xcb_damage_id), render = present(&xcb_render_id),
             res = present(&xcb_res_id);

  xcb_shm_query_version_cookie_t shmC{};
  xcb_randr_query_version_cookie_t randrC{};
  xcb_composite_query_version_cookie_t compositeC{};
  xcb_xfixes_query_version_cookie_t xfixesC{};
  xcb_damage_query_version_cookie_t damageC{};
  xcb_render_query_version_cookie_t renderC{};
  xcb_res_query_version_cookie_t resC{};
  // A request for an absent extension makes xcb shut down the whole connection, so each one is
  // guarded. The same flag guards its reply below, since a cookie that was never sent must not be
  // waited on.
  if (shm) shmC = xcb_shm_query_version(c);
  if (randr) randrC = xcb_randr_query_version(c, 1, 5);
  // The version asked for may be higher than the one required: 0.4 is requested here, but 0.2 is
  // accepted below.
  if (composite) compositeC = xcb_composite_query_version(c, 0, 4);
  if (xfixes) xfixesC = xcb_xfixes_query_version(c, 5, 0);
  if (damage) damageC = xcb_damage_query_version(c, 1, 1);
  if (render) renderC = xcb_render_query_version(c, 0, 11);
  if (res) resC = xcb_res_query_version(c, 1, 2);

  if (shm)
    if (auto r = takeReply(c, xcb_shm_query_version_reply, shmC))
      ext_.shm = atLeast(r->major_version, r->minor_version, 1, 2);
  if (randr)
    if (auto r = takeReply(c, xcb_randr_query_version_reply, randrC))
      ext_.randrMonitors = atLeast(r->major_version, r->minor_version, 1, 5);
  if (composite)
    if (auto r = takeReply(c, xcb_composite_query_version_reply, compositeC))
      ext_.composite = atLeast(r->major_version, r->minor_version, 0, 2);
  if (xfixes)
    if (auto r = takeReply(c, xcb_xfixes_query_version_reply, xfixesC)) {
      ext_.xfixes = r->major_version >= 2;
      // The server assigns event numbers at run time, so this base is needed to recognise the
      // extension's events.
      ext_.xfixesFirstEvent = xcb_get_extension_data(c, &xcb_xfixes_id)->first_event;
    }
  if (damage)
    if (auto r = takeReply(c, xcb_damage_query_version_reply, damageC)) {
      ext_.damage = atLeast(r->major_version, r->minor_version, 1, 1);
      ext_.damageFirstEvent = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
    }
  if (render)
    if (auto r = takeReply(c, xcb_render_query_version_reply, renderC))
      ext_.render = atLeast(r->major_version, r->minor_version, 0, 11);
  if (res)
    if (auto r = takeReply(c, xcb_res_query_version_reply, resC))
      ext_.res = atLeast(r->server_major, r->server_minor, 1, 2);
}

// Sends all requests before reading a reply, which costs about one round trip instead of one per
// name.
void Connection::internAtoms() {
  xcb_connection_t* c = conn_.get();
  struct Entry {
    const char* name;
    // Points into atoms_, so a further atom needs only its field and a row in the table.
    xcb_atom_t* slot;
  };
  const Entry entries[] = {
      {"_NET_CLIENT_LIST_STACKING", &atoms_.netClientListStacking},
      {"_NET_SUPPORTING_WM_CHECK", &atoms_.netSupportingWmCheck},
      {"_NET_WM_NAME", &atoms_.netWmName},
      {"UTF8_STRING", &atoms_.utf8String},
      {"_NET_WM_PID", &atoms_.netWmPid},
      {"WM_STATE", &atoms_.wmState},
      {"_NET_WM_STATE", &atoms_.netWmState},
      {"_NET_WM_STATE_HIDDEN", &atoms_.netWmStateHidden},
      {"_NET_WM_STATE_ABOVE", &atoms_.netWmStateAbove},
      {"_NET_WM_WINDOW_TYPE", &atoms_.netWmWindowType},
      {"_NET_WM_WINDOW_TYPE_DOCK", &atoms_.typeDock},
      {"_NET_WM_WINDOW_TYPE_DESKTOP", &atoms_.typeDesktop},
      {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", &atoms_.typeDropdownMenu},
      {"_NET_WM_WINDOW_TYPE_POPUP_MENU", &atoms_.typePopupMenu},
      {"_NET_WM_WINDOW_TYPE_TOOLTIP", &atoms_.typeTooltip},
      {"_NET_WM_WINDOW_TYPE_NOTIFICATION", &atoms_.typeNotification},
      {"_XROOTPMAP_ID", &atoms_.rootPixmap},
  };
  constexpr std::size_t n = std::size(entries);
  xcb_intern_atom_cookie_t cookies[n];
  // The 0 is only_if_exists: the server creates a name it does not know yet, so the atom is valid
  // even before another client uses it.
  for (std::size_t i = 0; i < n; ++i)
    cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(entries[i].name)), entries[i].name);
  // Cookies and entries share an index, which pairs each reply with its slot. A failed reply
  // leaves the slot as it was.
  for (std::size_t i = 0; i < n; ++i)
    if (auto r = takeReply(c, xcb_intern_atom_reply, cookies[i])) *entries[i].slot = r->atom;
}

// Opens a full connection, probes included, and drops it on return, so the answer holds only for
// that moment and is not free to ask for.
bool displayReachable() {
  auto c = Connection::open();
  return c.ok();
}

}  // namespace dovrin::platform::x11
