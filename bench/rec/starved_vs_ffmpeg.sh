#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# dovrin-rec against ffmpeg's x11grab + libx264 on a starved machine: each
# pinned to one core beside busy loops (SPINNERS, default 2), same Xvfb, same
# 1920x1080 moving content with a clock painted on screen (tools/clock-code),
# same encoder settings. Prints, for each file, the duration against the
# seconds recorded, distinct pictures per second and the lag of frames behind
# their presentation times, and for ours the frames captured against the
# frames written and the file's timeline. CPU on an idle machine:
# bench/rec/desktop_vs_peers.py.
# Usage: bench/rec/starved_vs_ffmpeg.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
seconds="${2:-10}"
fps=30
w=1920 h=1080
rate=$(( w * h * fps * 12 / 100 ))  # the recorder's bit-rate rule at this size
preset="${PRESET:-superfast}"       # keep in step with the writer's preset and threads
work=$(mktemp -d)
cleanup() { kill "${pattern:-}" "${clock:-}" ${spinners:-} "${xvfb:-}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 ${w}x${h}x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
read -r -t 10 -u "$fd" num
export DISPLAY=":$num"

check_ours() {
  local tb frames bad
  tb=$(ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 "$work/ours.mp4")
  # Presentation index of each frame = pts x time base x fps; must be 0, 1, 2, ... exactly.
  bad=$(ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 "$work/ours.mp4" | sort -n |
    awk -F/ -v tb="$tb" -v fps=$fps 'BEGIN { split(tb, t, "/") } { i = $1 * t[1] * fps / t[2]; if (i != NR - 1) bad++ } END { print bad + 0 }')
  frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$work/ours.mp4")
  local eff
  eff=$(grep '"ev":"done"' "$work/events" | sed -E 's/.*"seconds":([0-9.eE+-]+).*/\1/')
  awk -v f="$frames" -v e="$eff" -v fps=$fps -v bad="$bad" 'BEGIN {
    d = f - fps * e; if (d < 0) d = -d
    printf "  our file: %d frames, fps x effective seconds = %.2f (off by %.2f), %d missing or repeated indices\n", f, fps * e, d, bad }'
}

# Starved: the recorder gets 1 / (SPINNERS + 1) of one core.
spin=${SPINNERS:-2}
starve() {
  spinners=""
  for _ in $(seq "$spin"); do taskset -c 0 sh -c 'while :; do :; done' & spinners="$spinners $!"; done
}
unstarve() { kill $spinners 2>/dev/null || true; wait $spinners 2>/dev/null || true; spinners=""; }
"$build/tools/moving-pattern" $fps &
pattern=$!
"$build/tools/clock-code" &
clock=$!
sleep 0.5
starve
t0=$(bench/rec/clock_lag.py record "$seconds" -- taskset -c 0 "$build/src/rec/dovrin-rec" record \
  --out "$work/ours.mp4" --fps $fps --cursor 0 2>"$work/events")
taskset -c 0 ffmpeg -v error -y -f x11grab -framerate $fps -video_size ${w}x${h} -draw_mouse 0 -i "$DISPLAY" \
  -t "$seconds" -c:v libx264 -preset "$preset" -threads 2 -profile:v baseline -b:v $rate -g $((fps * 2)) -bf 0 \
  -pix_fmt yuv420p "$work/theirs.mp4" </dev/null
unstarve
echo "starved (1/$((spin + 1)) of a core):"
check_ours
grep '"ev":"done"' "$work/events" | sed -E 's/.*"frames":([0-9]+).*"fresh":([0-9]+).*/  our frames: \2 captured, \1 written/'
echo "  ours:   $(bench/rec/clock_lag.py measure "$work/ours.mp4" $fps "$t0")"
echo "  ffmpeg: $(bench/rec/clock_lag.py measure "$work/theirs.mp4" $fps first) (lag from its first frame)"
