#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Frames per second and CPU per frame of `dovrin-cam stream` through PipeWire
against `gst-launch-1.0 pipewiresrc ! videoconvert ! videoscale ! fdsink` (with
jpegdec in front for MJPEG), both
turning the same virtual camera's 1280x720 frames into 640x360 BGRA on a pipe,
on a private PipeWire daemon, interleaved and repeated in one run.

Usage: bench/cam/pipewire_vs_gstreamer.py [build-dir] [seconds] [rounds]
"""
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 5
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
W, H = 640, 360
CAM = os.path.join(BUILD, "src/cam/dovrin-cam")
SOURCE = os.path.join(BUILD, "tests/support/virtual-camera")


def wait_for(path, what):
    for _ in range(500):
        if os.path.exists(path):
            return
        time.sleep(0.01)
    sys.exit(f"{what} did not start")


def start_daemon(base):
    run = os.path.join(base, "run")
    os.mkdir(run, 0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=run, PIPEWIRE_REMOTE="pipewire-0",
               DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(base, "bus"))
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    procs = [subprocess.Popen(["pipewire"], **quiet)]
    wait_for(os.path.join(run, "pipewire-0"), "pipewire")
    procs.append(subprocess.Popen(["dbus-daemon", "--session", "--nofork",
                                   "--address=" + env["DBUS_SESSION_BUS_ADDRESS"]], **quiet))
    wait_for(os.path.join(base, "bus"), "the session bus")
    procs.append(subprocess.Popen(["wireplumber"], **quiet))
    return env, procs


def start_camera(env, name, offer):
    cam = subprocess.Popen([SOURCE, "--name", name, "--offer", offer], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        out = subprocess.run([CAM, "list"], env=dict(env, DOVRIN_CAMERA="pipewire"),
                             capture_output=True, text=True).stdout
        if f'"id":"{name}"' in out:
            return cam
        time.sleep(0.02)
    sys.exit("the virtual camera did not come up")


class Reader(threading.Thread):
    """Counts what a contender writes; records are checked when `records`."""

    def __init__(self, pipe, records):
        super().__init__(daemon=True)
        self.pipe, self.records, self.bytes, self.frames, self.bad = pipe, records, 0, 0, ""

    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.pipe.read(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def run(self):
        frame = W * H * 4
        if not self.records:
            while chunk := self.pipe.read(1 << 20):
                self.bytes += len(chunk)
            self.frames = self.bytes // frame
            if self.bytes % frame:
                self.bad = f"{self.bytes} bytes is no whole number of frames"
            return
        while (head := self.read(8)) is not None:
            tag, length = head[:4], struct.unpack(">I", head[4:])[0]
            payload = self.read(length)
            if payload is None:
                break
            if tag != b"FRAM" or struct.unpack(">II", payload[:8]) != (W, H) or length != 8 + frame:
                self.bad = f"unexpected record {tag!r} of {length} bytes"
                return
            self.frames += 1


def measure(argv, env, records):
    before = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    reader = Reader(p.stdout, records)
    reader.start()
    time.sleep(SECONDS)
    if records:
        p.stdin.close()  # the end of standard input ends dovrin-cam
    else:
        p.send_signal(signal.SIGINT)
    _, status, usage = os.wait4(p.pid, 0)
    reader.join()
    elapsed = time.monotonic() - before
    p.returncode = os.waitstatus_to_exitcode(status)
    if reader.bad:
        sys.exit(f"{argv[0]}: {reader.bad}")
    if reader.frames == 0:
        sys.exit(f"{argv[0]}: no frames")
    cpu = usage.ru_utime + usage.ru_stime
    return reader.frames, elapsed, cpu


def main():
    for tool in ("pipewire", "wireplumber", "dbus-daemon", "gst-launch-1.0"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run scripts/install-deps tests")
    base = tempfile.mkdtemp(prefix="dovrin-cam-bench.")
    env, daemons = start_daemon(base)
    sources = []
    try:
        print(f"1280x720 at 30 fps from a virtual PipeWire camera -> {W}x{H} BGRA on a pipe, "
              f"{SECONDS:g} s per run, {ROUNDS} rounds interleaved")
        print(f"{'source':6} {'program':10} {'frames':>6} {'fps':>6} {'CPU ms/frame':>13}")
        for offer in ("YUY2:1280x720@30", "MJPG:1280x720@30"):
            name = "bench-" + offer.split(":")[0].lower()
            source = start_camera(env, name, offer)
            sources.append(source)
            # GStreamer needs a decoder in front for JPEG frames.
            decode = ["jpegdec", "!"] if offer.startswith("MJPG") else []
            totals = {"dovrin-cam": [0, 0.0, 0.0], "gstreamer": [0, 0.0, 0.0]}
            contenders = {
                "dovrin-cam": ([CAM, "stream", name, str(W)], dict(env, DOVRIN_CAMERA="pipewire"), True),
                "gstreamer": (["gst-launch-1.0", "-q", "pipewiresrc", f"target-object={name}", "!"] + decode +
                              ["videoconvert", "!", "videoscale", "!", f"video/x-raw,format=BGRA,width={W},height={H}",
                               "!", "fdsink", "fd=1"], env, False),
            }
            for r in range(ROUNDS):
                order = list(contenders) if r % 2 == 0 else list(reversed(contenders))
                for who in order:
                    frames, elapsed, cpu = measure(*contenders[who])
                    t = totals[who]
                    t[0] += frames
                    t[1] += elapsed
                    t[2] += cpu
            for who, (frames, elapsed, cpu) in totals.items():
                print(f"{offer[:4]:6} {who:10} {frames:6d} {frames / elapsed:6.1f} {1000 * cpu / frames:13.2f}")
            ours, theirs = (totals[k][2] / totals[k][0] for k in ("dovrin-cam", "gstreamer"))
            print(f"{offer[:4]:6} ratio of CPU per frame, dovrin-cam / GStreamer: {ours / theirs:.2f} (target <= 0.5)")
            source.terminate()
            source.wait()
    finally:
        for p in sources + list(reversed(daemons)):
            p.terminate()
            p.wait()
        shutil.rmtree(base, ignore_errors=True)


main()
