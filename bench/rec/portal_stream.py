#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Opens a monitor's stream through the ScreenCast portal, restoring the kept
consent, and runs a command on it: {fd} and {node} in the command become the
PipeWire remote's descriptor (inherited) and the stream's node id.

Usage: portal_stream.py TOKEN-FILE -- COMMAND...
Prints "CHILD <pid>" once the command runs, then "GST_CPU <seconds> rc=<code>"
(the command's user + system CPU) once it ends. The restore token the portal
returns replaces the one in TOKEN-FILE, as a restored session spends it.
"""
import os
import subprocess
import sys

from gi.repository import Gio, GLib

PORTAL, PATH = "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.ScreenCast"
TIMEOUT_MS = 30000


class Portal:
    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.sender = self.bus.get_unique_name()[1:].replace(".", "_")
        self.requests = 0

    def request(self, method, signature, params, options):
        """calls a method answered through a Request's Response signal; its results"""
        self.requests += 1
        token = "bench%d" % self.requests
        options["handle_token"] = GLib.Variant("s", token)
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (self.sender, token)
        loop, answer = GLib.MainLoop(), {}

        def on_response(_conn, _sender, _path, _iface, _signal, values):
            answer["code"], answer["results"] = values.unpack()
            loop.quit()

        # Subscribed before the call, so that a quick answer is not missed.
        sub = self.bus.signal_subscribe(PORTAL, "org.freedesktop.portal.Request", "Response", path, None,
                                        Gio.DBusSignalFlags.NONE, on_response)
        self.bus.call_sync(PORTAL, PATH, IFACE, method, GLib.Variant(signature, tuple(params) + (options,)),
                           None, Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)
        timer = GLib.timeout_add(TIMEOUT_MS, loop.quit)
        loop.run()
        self.bus.signal_unsubscribe(sub)
        if answer.get("code") != 0:
            sys.exit("%s answered %s" % (method, answer.get("code", "nothing")))
        GLib.source_remove(timer)
        return answer["results"]


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit(__doc__)
    token_file, command = sys.argv[1], sys.argv[3:]
    portal = Portal()
    session = portal.request("CreateSession", "(a{sv})", [], {"session_handle_token": GLib.Variant("s", "bench")})[
        "session_handle"]
    select = {"types": GLib.Variant("u", 1), "multiple": GLib.Variant("b", False),
              "cursor_mode": GLib.Variant("u", 1), "persist_mode": GLib.Variant("u", 2)}  # cursor hidden
    with open(token_file) as f:
        token = f.read().strip()
    if token:
        select["restore_token"] = GLib.Variant("s", token)
    portal.request("SelectSources", "(oa{sv})", [session], select)
    started = portal.request("Start", "(osa{sv})", [session, ""], {})
    if started.get("restore_token"):
        with open(token_file, "w") as f:
            f.write(started["restore_token"])
    node = started["streams"][0][0]
    reply, fds = portal.bus.call_with_unix_fd_list_sync(PORTAL, PATH, IFACE, "OpenPipeWireRemote",
                                                         GLib.Variant("(oa{sv})", (session, {})),
                                                         GLib.VariantType("(h)"), Gio.DBusCallFlags.NONE,
                                                         TIMEOUT_MS, None, None)
    fd = fds.get(reply.unpack()[0])
    os.set_inheritable(fd, True)
    child = subprocess.Popen([c.replace("{node}", str(node)).replace("{fd}", str(fd)) for c in command],
                             pass_fds=(fd,))
    print("CHILD", child.pid, flush=True)
    _, status, usage = os.wait4(child.pid, 0)
    code = os.waitstatus_to_exitcode(status)
    portal.bus.call_sync(PORTAL, session, "org.freedesktop.portal.Session", "Close", None, None,
                         Gio.DBusCallFlags.NONE, 5000, None)
    print("GST_CPU %.3f rc=%d" % (usage.ru_utime + usage.ru_stime, code), flush=True)
    sys.exit(code)


if __name__ == "__main__":
    main()
