#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# CPU seconds per captured frame: the X11 capture service beside ffmpeg's
# x11grab, both capturing 1920x1080 at 30 fps on one Xvfb, with moving
# content and with a static screen. The X server's own CPU is shown apart.
# Usage: bench/x11/x11_capture.sh [build-dir] [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-5}"
W=1920 H=1080
work="$(mktemp -d)"
cleanup() {
  [ -n "${mover:-}" ] && kill "$mover" 2>/dev/null && wait "$mover" 2>/dev/null || true
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cmake --build "$build" --target x11-capture-bench -j2 >/dev/null
bench="$build/bench/x11/x11-capture-bench"

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 ${W}x${H}x24 -nolisten tcp -br -noreset 2>/dev/null &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

run_ours() {
  local x0 x1 out
  x0=$(ticks "$xvfb")
  out=$("$bench" capture "$seconds" $W $H)
  x1=$(ticks "$xvfb")
  read -r cpu samples complete <<<"$out"
  awk -v c="$cpu" -v n="$samples" -v k="$complete" -v x=$((x1 - x0)) -v hz="$hz" -v m="$1" 'BEGIN {
    printf "%-8s %-8s frames %4d (complete %4d)  client %.5f s/frame  server %.5f s/frame\n", "ours", m, n, k, c / n, x / hz / n }'
}

run_ffmpeg() {
  local x0 x1 log
  log="$work/ffmpeg.log"
  x0=$(ticks "$xvfb")
  ffmpeg -hide_banner -nostdin -benchmark -f x11grab -framerate 30 -video_size ${W}x${H} -i "$DISPLAY" \
    -t "$seconds" -f null - 2>"$log" || { cat "$log" >&2; return 1; }
  x1=$(ticks "$xvfb")
  local frames cpu
  frames=$(tr '\r' '\n' <"$log" | grep -o 'frame= *[0-9]*' | tail -1 | grep -o '[0-9]*')
  cpu=$(grep -o 'utime=[0-9.]*s stime=[0-9.]*s' "$log" | tail -1 | sed 's/utime=\([0-9.]*\)s stime=\([0-9.]*\)s/\1 \2/' | awk '{print $1 + $2}')
  awk -v c="$cpu" -v n="$frames" -v x=$((x1 - x0)) -v hz="$hz" -v m="$1" 'BEGIN {
    printf "%-8s %-8s frames %4d                  client %.5f s/frame  server %.5f s/frame\n", "x11grab", m, n, c / n, x / hz / n }'
}

echo "1920x1080 at 30 fps for ${seconds} s on Xvfb $DISPLAY (CPU seconds per delivered frame)"
run_ours static
run_ffmpeg static
"$bench" animate &
mover=$!
run_ours moving
run_ffmpeg moving
