// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/test_windows.h"

#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace dovrin::test {

// Drives X11 windows and RandR monitors over one xcb connection, so that a test can set up a known
// screen. connect() yields a TestDisplay, createWindow() builds an unmapped window from a
// WindowSpec, and the other methods change it by its id. xcb queues requests, so the public
// methods that change something end in sync() or wait for a reply; map(), unmap() and minimise()
// then poll viewable() through waitUntil(). testPattern() depends on the coordinates alone, so a
// check can compute the expected pixel again: (1, 0) gives 0x070301.
std::uint32_t testPattern(int x, int y) {
  return (std::uint32_t((x * 7 + y) & 0xFF) << 16) | (std::uint32_t((y * 5 + x * 3) & 0xFF) << 8) |
         std::uint32_t((x ^ y) & 0xFF);
}

namespace {

// RandR SetMonitor sent by hand: the generated xcb_randr_set_monitor of
// libxcb 1.15 reads uninitialised lengths and can break the connection.
xcb_void_cookie_t sendSetMonitor(xcb_connection_t* c, xcb_window_t root, const xcb_randr_monitor_info_t& info) {
  xcb_randr_set_monitor_request_t header{};
  header.window = root;
  // xcb_send_request uses the two entries in front of the vector it is given, so the array has
  // four and the request starts at parts + 2. The output ids are read from the memory right behind
  // `info`, so the caller must place nOutput of them there.
  iovec parts[4];
  parts[2].iov_base = &header;
  parts[2].iov_len = sizeof header;
  parts[3].iov_base = const_cast<xcb_randr_monitor_info_t*>(&info);
  parts[3].iov_len = sizeof info + 4u * info.nOutput;
  xcb_protocol_request_t request{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  return {xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &request)};
}

}  // namespace

std::unique_ptr<TestDisplay> TestDisplay::connect() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    // A failed xcb_connect still returns an object, which has to be released like a working one.
    xcb_disconnect(c);
    return nullptr;
  }
  // Takes the first screen, whatever screen number DISPLAY names. The pointer leads into the
  // connection's setup data, so screen_ is valid only until xcb_disconnect.
  return std::unique_ptr<TestDisplay>(new TestDisplay(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data));
}

TestDisplay::~TestDisplay() {
  xcb_disconnect(c_);
}

// Costs a round trip per call. The 0 lets the server create a name it does not know yet, so
// XCB_ATOM_NONE comes back only when the request fails.
xcb_atom_t TestDisplay::atom(const std::string& name) {
  XReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
      c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// `count` is in units of `format` bits, not bytes: one 32-bit value has count 1, a text in format
// 8 has its length. Nothing waits for the change here; createWindow() syncs once after its last
// property.
void TestDisplay::setProperty(xcb_window_t w, const std::string& name, xcb_atom_t type, int format, const void* data,
                              std::uint32_t count) {
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(name), type, static_cast<std::uint8_t>(format), count, data);
}

xcb_window_t TestDisplay::createWindow(const WindowSpec& look) {
  const xcb_window_t w = xcb_generate_id(c_);
  // The server reads the values in ascending order of their mask bits, so the background entry
  // must come before override-redirect.
  std::uint32_t values[3];
  std::uint32_t mask = 0;
  int n = 0;
  xcb_pixmap_t background = XCB_NONE;
  if (look.pattern) {
    background = xcb_generate_id(c_);
    xcb_create_pixmap(c_, screen_->root_depth, background, root(), static_cast<std::uint16_t>(look.width),
                      static_cast<std::uint16_t>(look.height));
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, background, 0, nullptr);
    // Bands of rows, so that no request exceeds the server's limit.
    const int rowsPerBand = std::max(1, 65536 / look.width);
    std::vector<std::uint32_t> band;
    // A band holds at most 65536 pixels of four bytes. At width 200 that is 327 rows, so a window
    // 400 high is sent as 327 rows and then 73. The width divides above and must not be zero.
    for (int y0 = 0; y0 < look.height; y0 += rowsPerBand) {
      const int rows = std::min(rowsPerBand, look.height - y0);
      band.resize(std::size_t(rows) * look.width);
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < look.width; ++x) band[std::size_t(y) * look.width + x] = look.pattern(x, y0 + y);
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, background, gc, static_cast<std::uint16_t>(look.width),
                    static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y0), 0, screen_->root_depth,
                    static_cast<std::uint32_t>(band.size() * 4), reinterpret_cast<const std::uint8_t*>(band.data()));
    }
    xcb_free_gc(c_, gc);
    mask |= XCB_CW_BACK_PIXMAP;
    values[n++] = background;
  } else {
    mask |= XCB_CW_BACK_PIXEL;
    values[n++] = look.color;
  }
  mask |= XCB_CW_OVERRIDE_REDIRECT;
  values[n++] = look.overrideRedirect ? 1 : 0;
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root(), static_cast<std::int16_t>(look.x),
                    static_cast<std::int16_t>(look.y), static_cast<std::uint16_t>(look.width),
                    static_cast<std::uint16_t>(look.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                    mask, values);
  if (background != XCB_NONE) pixmaps_.push_back(background);
  if (look.netWmName)
    setProperty(w, "_NET_WM_NAME", atom("UTF8_STRING"), 8, look.netWmName->data(),
                static_cast<std::uint32_t>(look.netWmName->size()));
  if (look.wmName)
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(look.wmName->size()), look.wmName->data());
  if (look.pid) setProperty(w, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, &*look.pid, 1);
  if (look.wmClass) {
    // WM_CLASS is two strings, instance and class, each with its own terminating zero, and both
    // zeros count towards the length. Class "Foo" gives 13 + 1 + 3 + 1 = 18 bytes.
    const std::string value = "test-instance" + std::string(1, '\0') + *look.wmClass + std::string(1, '\0');
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(value.size()), value.data());
  }
  if (look.windowType) {
    const xcb_atom_t type = atom(*look.windowType);
    setProperty(w, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, 32, &type, 1);
  }
  // Ask the window manager to keep the window where the test put it.
  struct {
    // Laid out as the 18 32-bit fields of WM_SIZE_HINTS: five named here and 13 left at zero. The
    // count passed with the property must match.
    std::uint32_t flags, x, y, width, height, rest[13];
  } hints{};
  hints.flags = 1 | 2 | 4 | 8;  // USPosition, USSize, PPosition, PSize
  hints.x = static_cast<std::uint32_t>(look.x);
  hints.y = static_cast<std::uint32_t>(look.y);
  hints.width = static_cast<std::uint32_t>(look.width);
  hints.height = static_cast<std::uint32_t>(look.height);
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, &hints);
  sync();
  return w;
}

// Viewable means that the window and all its ancestors are mapped, so a window inside a manager's
// frame counts only once the frame is mapped too. A window that no longer exists gives false.
bool TestDisplay::viewable(xcb_window_t w) {
  XReply<xcb_get_window_attributes_reply_t> a(
      xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr));
  return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
}

bool TestDisplay::waitUntil(const std::function<bool()>& condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The condition is tested before the clock, so it runs at least once even with zero seconds, and
  // once more after the last sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling the server, bounded by the deadline
  }
  return true;
}

bool TestDisplay::map(xcb_window_t w) {
  xcb_map_window(c_, w);
  sync();
  // A window manager may take over the map request and carry it out later, so a finished sync()
  // alone does not prove that the window is up.
  return waitUntil([&] { return viewable(w); });
}

bool TestDisplay::unmap(xcb_window_t w) {
  xcb_unmap_window(c_, w);
  sync();
  // Also true when the window has been destroyed meanwhile, since viewable() is false then.
  return waitUntil([&] { return !viewable(w); });
}

bool TestDisplay::minimise(xcb_window_t w) {
  XReply<xcb_get_property_reply_t> manager(xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, root(), atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1), nullptr));
  // A value of four bytes is one window id; without it no manager has announced itself, and a
  // state request would go unanswered.
  if (!manager || xcb_get_property_value_length(manager.get()) != 4) return unmap(w);
  // A manager that died leaves its property behind but not its window.
  const auto check = *static_cast<const xcb_window_t*>(xcb_get_property_value(manager.get()));
  XReply<xcb_get_window_attributes_reply_t> alive(
      xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, check), nullptr));
  if (!alive) return unmap(w);
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  // The event names the window to iconify but is sent to the root, where the masks below bring it
  // to the manager.
  e.window = w;
  e.type = atom("WM_CHANGE_STATE");
  e.data.data32[0] = 3;  // IconicState
  xcb_send_event(c_, 0, root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&e));
  sync();
  return waitUntil([&] { return !viewable(w); });
}

// A window manager can intercept this request, as it can the one in moveResize(); sync() then
// shows that the server handled it, not that the manager has acted.
void TestDisplay::raise(xcb_window_t w) {
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  sync();
}

void TestDisplay::moveResize(xcb_window_t w, int x, int y, int width, int height) {
  // In the order of the mask bits. Negative positions survive the cast, because the server takes
  // the low 16 bits as signed: -10 becomes 0xFFFFFFF6 and is read as -10.
  const std::uint32_t v[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                             static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  xcb_configure_window(
      c_, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
  sync();
}

void TestDisplay::setColor(xcb_window_t w, std::uint32_t rgb) {
  xcb_change_window_attributes(c_, w, XCB_CW_BACK_PIXEL, &rgb);
  // A new background is not painted by itself. Clearing with zero width and height covers the
  // whole window.
  xcb_clear_area(c_, 0, w, 0, 0, 0, 0);
  sync();
}

void TestDisplay::destroy(xcb_window_t w) {
  xcb_destroy_window(c_, w);
  sync();
}

// The server closes the connection of whichever client created `w`, so a window made by this same
// object would end its own connection.
void TestDisplay::killClient(xcb_window_t w) {
  xcb_kill_client(c_, w);
  sync();
}

void TestDisplay::warpPointer(int x, int y) {
  // With no source window the move is unconditional, and with the root as destination the position
  // is absolute.
  xcb_warp_pointer(c_, XCB_NONE, root(), 0, 0, 0, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
  sync();
}

bool TestDisplay::setMonitors(const std::vector<MonitorSpec>& monitors) {
  XReply<xcb_randr_query_version_reply_t> v(
      xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
  if (!v || (v->major_version == 1 && v->minor_version < 5)) return false;
  // The first monitor takes over the screen's output, replacing the monitor
  // the server made for it; the others have none.
  XReply<xcb_randr_get_screen_resources_current_reply_t> res(
      xcb_randr_get_screen_resources_current_reply(c_, xcb_randr_get_screen_resources_current(c_, root()), nullptr));
  const bool haveOutput = res && xcb_randr_get_screen_resources_current_outputs_length(res.get()) > 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    // The output id must follow `info` directly, as sendSetMonitor() reads it from there. Zeroed,
    // the request has no outputs.
    struct {
      xcb_randr_monitor_info_t info;
      xcb_randr_output_t output;
    } request{};
    request.info.name = atom(m.name);
    request.info.primary = m.primary;
    request.info.x = static_cast<std::int16_t>(m.x);
    request.info.y = static_cast<std::int16_t>(m.y);
    request.info.width = static_cast<std::uint16_t>(m.width);
    request.info.height = static_cast<std::uint16_t>(m.height);
    // Four pixels per millimetre: a width of 1920 is reported as 480 mm, about 102 dpi.
    request.info.width_in_millimeters = static_cast<std::uint32_t>(m.width / 4);
    request.info.height_in_millimeters = static_cast<std::uint32_t>(m.height / 4);
    if (i == 0 && haveOutput) {
      request.info.nOutput = 1;
      request.output = xcb_randr_get_screen_resources_current_outputs(res.get())[0];
    }
    // Waits for the server's verdict, so no sync() is needed; null means success. After a failure
    // the monitors set earlier in the loop stay defined.
    XReply<xcb_generic_error_t> err(xcb_request_check(c_, sendSetMonitor(c_, root(), request.info)));
    if (err) return false;
  }
  return true;
}

void TestDisplay::sync() {
  // The server handles a connection's requests in order, so this reply proves that those before it
  // are done. The focus itself is not used.
  XReply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

}  // namespace dovrin::test
