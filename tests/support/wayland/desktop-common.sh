# SPDX-License-Identifier: GPL-2.0-or-later
# What the test desktops' scripts share: the folder they live in, stopping
# what they started, and waiting for each part to come up. Sourced after `W`
# (the folder) and `deadline_ms` (how long start-up may take) are set.
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.02; done
    kill -9 "$p" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP
t0=$(date +%s%N)
ms() { echo $((($(date +%s%N) - t0) / 1000000)); }
fail() {
  echo "FAILED $* (after $(ms) ms)"
  for log in "$W"/*.log; do echo "--- $log" >&2; tail -n 15 "$log" >&2; done
  exit 1
}
# Waits until the deadline from the start for `cmd` to succeed.
until_ready() {
  [ -n "${DOVRIN_DESKTOP_TRACE:-}" ] && echo "$(ms) ms: waiting for $*" >&2
  while ! "$@" >/dev/null 2>&1; do
    (($(ms) < ${DOVRIN_DESKTOP_DEADLINE_MS:-$deadline_ms})) || return 1
    sleep 0.02
  done
}
# Keeps the desktop up until the script's input ends. In the background, so
# that a signal is handled at once; a background job would read /dev/null
# unless given our input explicitly.
run_until_input_ends() {
  exec 3<&0
  cat <&3 >/dev/null &
  pids+=($!)
  wait $!
}
