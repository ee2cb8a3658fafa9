#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Reads the clock that build/tools/clock-code paints back out of a recording.

  clock_lag.py record SECONDS -- COMMAND...   runs dovrin-rec record, stops it
      after SECONDS, prints the monotonic clock (ms) at its "started" line and
      passes its event lines through to standard error
  clock_lag.py measure FILE FPS T0|first     prints frames, distinct pictures,
      pictures per second, and the lag of each frame (its due time t0 + k/fps
      minus the clock it shows): worst when a picture enters, and what a viewer
      sees over all frames (median, 95th percentile, worst)
"""
import json
import subprocess
import sys
import time

BITS, BLOCK = 24, 32
WRAP = 1 << BITS


def record(seconds, command):
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    first = proc.stdout.readline()
    t0 = int(time.monotonic() * 1000) % WRAP
    sys.stderr.write(first)
    if json.loads(first).get("ev") != "started":
        proc.wait()
        return 1
    time.sleep(seconds)
    proc.stdin.write("stop\n")
    proc.stdin.close()
    for line in proc.stdout:
        sys.stderr.write(line)
    proc.wait()
    print(t0)
    return 0


def read_codes(path, x=0, y=0, block=BLOCK, decoded=False):
    """the value of the 24-bit block code (as clock-code and the players draw it) at (x, y) in each frame of
    `path`; None where the code is damaged. Frames are those of the file's frame rate (a gap in its timestamps
    repeats the frame before), or with `decoded` each decoded frame once."""
    w, h = BITS * block, 2 * block
    sync = ["-vsync", "passthrough"] if decoded else []
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vf", f"crop={w}:{h}:{x}:{y},format=gray", *sync,
                          "-f", "rawvideo", "-"], capture_output=True).stdout
    size = w * h
    for at in range(0, len(raw) - size + 1, size):
        f = raw[at:at + size]
        value, clean = 0, True
        for bit in range(BITS):
            cx = bit * block + block // 2
            one, zero = f[(block // 2) * w + cx], f[(block + block // 2) * w + cx]
            clean = clean and abs(one - zero) >= 96
            value = value << 1 | (1 if one > zero else 0)
        yield value if clean else None


def difference(a, b):
    d = (a - b) % WRAP
    return d - WRAP if d > WRAP // 2 else d


def measure(path, fps, t0):
    shown = list(read_codes(path))
    if t0 == "first":
        t0 = next(c for c in shown if c is not None)
    t0 = int(t0)
    pictures, unreadable, entry, worst, previous = 0, 0, 0, 0, None
    lags = []
    for k, c in enumerate(shown):
        if c is None:
            unreadable += 1
            previous = None
            continue
        lag = difference(t0 + k * 1000 // fps, c)
        lags.append(lag)
        worst = max(worst, lag)
        if c != previous:
            pictures += 1
            if k > 0:
                entry = max(entry, lag)
        previous = c
    seconds = len(shown) / fps
    lags.sort()
    at = lambda q: lags[min(len(lags) - 1, int(q * len(lags)))] if lags else 0
    print(f"{len(shown)} frames ({seconds:.2f} s), {pictures} distinct pictures ({pictures / seconds:.1f}/s), "
          f"lag on entry <= {entry} ms, lag seen median {at(0.5)} ms, 95% {at(0.95)} ms, worst {worst} ms, "
          f"{unreadable} unreadable")


if __name__ == "__main__":
    if sys.argv[1] == "record":
        sys.exit(record(float(sys.argv[2]), sys.argv[4:]))
    measure(sys.argv[2], int(sys.argv[3]), sys.argv[4])
