#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# A headless KDE Plasma desktop for the tests: a private session bus, PipeWire
# with WirePlumber, KWin on its virtual backend (one output, software
# rendering), and the ScreenCast portal (xdg-desktop-portal with its KDE
# backend), in a fresh home folder. KWin lets plain clients use its fake-input
# protocol, so tests can click the portal's dialog.
#
# Usage: kde-desktop.sh [--size WxH]   (default $DOVRIN_DESKTOP_SIZE, else 1280x720)
#
# Prints NAME=value lines for the clients' environment, then READY. Runs until
# its input ends or it is signalled, then stops everything and removes the
# folder. On failure prints FAILED and the reason, with the logs on stderr.
set -u
size=${DOVRIN_DESKTOP_SIZE:-1280x720}
while (($#)); do
  case $1 in
  --size) size=${2:-} ;;
  *) echo "FAILED unknown option $1" && exit 1 ;;
  esac
  shift 2 || shift
done
[[ $size =~ ^([0-9]+)x([0-9]+)$ ]] || { echo "FAILED --size wants WxH, not $size"; exit 1; }
width=${BASH_REMATCH[1]} height=${BASH_REMATCH[2]}

W=$(mktemp -d /tmp/dovrin-kde.XXXXXX) || { echo "FAILED cannot make a folder"; exit 1; }
deadline_ms=40000  # 3 to 8 s is usual
. "$(dirname "$0")/desktop-common.sh"

export XDG_RUNTIME_DIR=$W/run HOME=$W/home XDG_STATE_HOME=$W/home/.local/state XDG_CONFIG_HOME=$W/home/.config
export XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION=5 GTK_A11Y=none NO_AT_BRIDGE=1
unset DISPLAY XDG_SESSION_TYPE WAYLAND_DISPLAY DOVRIN_CAPTURE
mkdir -m700 -p "$XDG_RUNTIME_DIR" "$HOME"

for program in dbus-daemon dbus-send dbus-update-activation-environment pipewire wireplumber kwin_wayland; do
  command -v "$program" >/dev/null || fail "$program is not installed (scripts/test installs it)"
done
# Debian gives kwin_wayland the file capability cap_sys_resource, which a
# container may refuse at exec (EPERM); a plain copy carries none.
cp "$(command -v kwin_wayland)" "$W/kwin_wayland" || fail "cannot copy kwin_wayland"

export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" >"$W/dbus.log" 2>&1 &
pids+=($!)
until_ready test -S "$XDG_RUNTIME_DIR/bus" || fail "the session bus did not start"

pipewire >"$W/pipewire.log" 2>&1 &
pipewire_pid=$!
pids+=($!)
until_ready test -S "$XDG_RUNTIME_DIR/pipewire-0" || fail "pipewire did not start"
wireplumber >"$W/wireplumber.log" 2>&1 &
pids+=($!)

KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 "$W/kwin_wayland" --virtual --width "$width" --height "$height" \
  --socket wayland-0 --no-lockscreen --no-global-shortcuts --no-kactivities >"$W/kwin.log" 2>&1 &
kwin_pid=$!
pids+=($!)
has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'
}
until_ready test -S "$XDG_RUNTIME_DIR/wayland-0" || fail "kwin did not open its Wayland socket"
until_ready has_owner org.kde.KWin || fail "kwin did not take its name on the bus"
export WAYLAND_DISPLAY=wayland-0 XDG_SESSION_TYPE=wayland
# The portal and its backend are started by the bus: they see the bus's
# activation environment, not ours.
dbus-update-activation-environment WAYLAND_DISPLAY XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP XDG_SESSION_TYPE HOME \
  XDG_STATE_HOME XDG_CONFIG_HOME KDE_FULL_SESSION KDE_SESSION_VERSION GTK_A11Y NO_AT_BRIDGE ||
  fail "cannot set the bus's activation environment"
# A cold portal takes seconds to answer its first call; warming it here keeps
# the recorder's own 3 s probe from timing out.
portal_answers() {
  dbus-send --session --print-reply --reply-timeout=2000 --dest=org.freedesktop.portal.Desktop \
    /org/freedesktop/portal/desktop org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.portal.ScreenCast string:version | grep -q uint32
}
until_ready portal_answers || fail "the ScreenCast portal did not answer"

for name in DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY XDG_RUNTIME_DIR HOME XDG_STATE_HOME XDG_CONFIG_HOME \
  XDG_CURRENT_DESKTOP XDG_SESSION_TYPE; do
  echo "$name=${!name}"
done
echo "KWIN_PID=$kwin_pid"
echo "KWIN_LOG=$W/kwin.log"
echo "PIPEWIRE_PID=$pipewire_pid"
echo "STARTUP_MS=$(ms)"
echo READY
run_until_input_ends
