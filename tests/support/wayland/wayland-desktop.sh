#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# A headless GNOME desktop for the tests: a private session bus, PipeWire with
# WirePlumber, mutter on one virtual monitor, and the ScreenCast portal
# (xdg-desktop-portal with its GNOME backend), in a fresh home folder.
#
# Usage: wayland-desktop.sh [--seed FILE] [--monitors WxH[,WxH...]]
#                           [--cold-portal | --portal-delay SECONDS | --no-portal]
#   --seed FILE    a permission store (GVariant database) put in place as the
#                  portal's "screencast" table, so a matching restore token works
#   --monitors     the virtual monitors, left to right (default
#                  $DOVRIN_DESKTOP_SIZE, else 1280x720)
#   --cold-portal  the portal is not started: the bus starts it for the first
#                  client that calls it, as in a new login
#   --portal-delay the same, and the portal takes SECONDS more to start, as a
#                  slower desktop's does (KDE's takes 3 to 7 s)
#   --no-portal    the bus knows no portal at all
#
# Prints NAME=value lines for the clients' environment, then READY. Runs until
# its input ends or it is signalled, then stops everything and removes the
# folder. On failure prints FAILED and the reason, with the logs on stderr.
set -u
seed=""
monitors=${DOVRIN_DESKTOP_SIZE:-1280x720}
portal=warm
portal_delay=0
while (($#)); do
  case $1 in
  --seed) seed=${2:-} && shift ;;
  --monitors) monitors=${2:-} && shift ;;
  --cold-portal) portal=cold ;;
  --portal-delay) portal=cold portal_delay=${2:-} && shift ;;
  --no-portal) portal=none ;;
  *) echo "FAILED unknown option $1" && exit 1 ;;
  esac
  shift
done
[[ $portal_delay =~ ^[0-9]+$ ]] || { echo "FAILED --portal-delay takes whole seconds"; exit 1; }

W=$(mktemp -d /tmp/dovrin-desktop.XXXXXX) || { echo "FAILED cannot make a folder"; exit 1; }
deadline_ms=30000  # 1 to 3 s is usual
. "$(dirname "$0")/desktop-common.sh"

export XDG_RUNTIME_DIR=$W/run HOME=$W/home XDG_STATE_HOME=$W/home/.local/state
export XDG_CURRENT_DESKTOP=GNOME GTK_A11Y=none NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
unset DISPLAY XDG_SESSION_TYPE WAYLAND_DISPLAY DOVRIN_CAPTURE
mkdir -m700 -p "$XDG_RUNTIME_DIR" "$HOME"
if [ -n "$seed" ]; then
  mkdir -p "$HOME/.local/share/flatpak/db" && cp "$seed" "$HOME/.local/share/flatpak/db/screencast" ||
    fail "cannot seed the permission store from $seed"
fi

for program in dbus-daemon dbus-send dbus-update-activation-environment pipewire wireplumber mutter; do
  command -v "$program" >/dev/null || fail "$program is not installed (scripts/test installs it)"
done

# The bus has a configuration of its own, so that its activatable services are
# ours to choose: the system's, with the portal slowed down or left out when asked.
services=$W/dbus-services
mkdir -p "$services"
for file in /usr/share/dbus-1/services/*.service; do
  [ "$portal" = none ] && [ "${file##*/}" = org.freedesktop.portal.Desktop.service ] && continue
  ln -s "$file" "$services/"
done
if ((portal_delay > 0)); then
  printf '#!/bin/sh\nsleep %s\nexec /usr/libexec/xdg-desktop-portal\n' "$portal_delay" >"$W/slow-portal"
  chmod +x "$W/slow-portal"
  rm "$services/org.freedesktop.portal.Desktop.service"
  printf '[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=%s\n' "$W/slow-portal" \
    >"$services/org.freedesktop.portal.Desktop.service"
fi
cat >"$W/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="service_start_timeout">120000</limit>
</busconfig>
EOF

export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
dbus-daemon --config-file="$W/bus.conf" --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" \
  >"$W/dbus.log" 2>&1 &
pids+=($!)
until_ready test -S "$XDG_RUNTIME_DIR/bus" || fail "the session bus did not start"

pipewire >"$W/pipewire.log" 2>&1 &
pipewire_pid=$!
pids+=($!)
until_ready test -S "$XDG_RUNTIME_DIR/pipewire-0" || fail "pipewire did not start"
wireplumber >"$W/wireplumber.log" 2>&1 &
wireplumber_pid=$!
pids+=($!)

monitor_args=()
IFS=, read -ra sizes <<<"$monitors"
for size in "${sizes[@]}"; do monitor_args+=(--virtual-monitor "$size"); done
mutter --headless "${monitor_args[@]}" --wayland --no-x11 --wayland-display=wayland-0 >"$W/mutter.log" 2>&1 &
mutter_pid=$!
pids+=($!)
has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'
}
until_ready has_owner org.gnome.Mutter.ScreenCast || fail "mutter did not offer its screen cast service"
until_ready test -S "$XDG_RUNTIME_DIR/wayland-0" || fail "mutter did not open its Wayland socket"
export WAYLAND_DISPLAY=wayland-0
# The portal and its backend are started by the bus: they see the bus's
# activation environment, not ours.
dbus-update-activation-environment WAYLAND_DISPLAY XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP GTK_A11Y NO_AT_BRIDGE \
  GSETTINGS_BACKEND HOME XDG_STATE_HOME || fail "cannot set the bus's activation environment"
portal_answers() {
  dbus-send --session --print-reply --reply-timeout=2000 --dest=org.freedesktop.portal.Desktop \
    /org/freedesktop/portal/desktop org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.portal.ScreenCast string:version | grep -q uint32
}
if [ "$portal" = warm ]; then
  until_ready portal_answers || fail "the ScreenCast portal did not answer"
fi

for name in DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY XDG_RUNTIME_DIR HOME XDG_STATE_HOME XDG_CURRENT_DESKTOP; do
  echo "$name=${!name}"
done
echo "MUTTER_PID=$mutter_pid"
echo "PIPEWIRE_PID=$pipewire_pid"
echo "WIREPLUMBER_PID=$wireplumber_pid"
echo "STARTUP_MS=$(ms)"
echo READY
run_until_input_ends
