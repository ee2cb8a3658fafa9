#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""dovrin-rec on Wayland against GStreamer consuming the same ScreenCast portal
stream, on the headless GNOME desktop the tests use (mutter on a 1280x720
virtual monitor, the portal with a kept consent, PipeWire):

  pipewiresrc fd=<portal fd> path=<node> ! videorate ! video/x-raw,framerate=30/1
    ! videoconvert ! x264enc (our settings) ! mp4mux ! filesink

x264enc is set up from the x264 settings our own file records in its SEI
(preset superfast, baseline profile, bit-rate, key-frame interval, threads);
both SEIs are printed, and the settings that differ between them. videorate
makes a picture every frame interval as we do. On a still screen the source's
keepalive resends the last picture while the compositor sends none; on the
moving one there is no keepalive, so that videorate's count of pictures in
(out + dropped - duplicated, from its notifications) is the pictures the
compositor sent. Ours says how many pictures reached the recorder ("fresh").

Moving content is the pattern client (tests/support/wayland/pattern_client.cpp)
full screen; a still screen is the empty desktop. Each round runs both
contenders on each content in alternating order, plus an idle stretch of the
same length to know the compositor's own CPU. Prints, per run, CPU seconds of
the process and the compositor's CPU beyond idle, and checks each file: frames
against fps x seconds, no missing presentation index, distinct pictures (per
second of file too; for the moving pattern, the different time codes its band
shows, since GStreamer's re-encoded repeats decode to slightly different
pixels). Medians and spread at the end.

Usage: bench/rec/wayland_vs_gstreamer.py [build-dir] [seconds] [rounds]
Needs /usr/bin/python3 with python3-gi (the portal client runs in a child).
"""
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 10
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
FPS = 30
REC = os.path.join(BUILD, "src/rec/dovrin-rec")
PATTERN = os.path.join(BUILD, "tests/support/wayland/wayland-pattern")
DESKTOP = os.path.join(ROOT, "tests/support/wayland/wayland-desktop.sh")
DATA = os.path.join(ROOT, "tests/rec/wayland/data")
PORTAL = os.path.join(ROOT, "bench/rec/portal_stream.py")
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_of_pid(pid):
    """user + system CPU seconds a running process has used"""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def child_cpu(pid):
    """waits for a child; its user + system CPU seconds"""
    _, status, usage = os.wait4(pid, 0)
    return usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status)


def read_until(pipe, pattern):
    """lines from `pipe` until one matches; that match, or exits with what came"""
    lines = []
    while True:
        line = pipe.readline()
        if not line:
            sys.exit("ended before '%s':\n%s" % (pattern, "".join(lines)))
        lines.append(line)
        m = re.search(pattern, line)
        if m:
            return m


class Desktop:
    def __init__(self, work):
        self.proc = subprocess.Popen([DESKTOP, "--seed", os.path.join(DATA, "screencast.gvdb")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.env = dict(os.environ)
        for name in ("DISPLAY", "XDG_SESSION_TYPE"):
            self.env.pop(name, None)
        values = {}
        for line in self.proc.stdout:
            line = line.strip()
            if line == "READY":
                break
            if line.startswith("FAILED"):
                sys.exit("the desktop did not come up: " + line)
            name, _, value = line.partition("=")
            values[name] = value
        else:
            sys.exit("the desktop did not come up")
        self.mutter = int(values.pop("MUTTER_PID"))
        self.startup_ms = values.pop("STARTUP_MS")
        for name in ("PIPEWIRE_PID", "WIREPLUMBER_PID"):
            values.pop(name)
        self.env.update(values, DOVRIN_CAPTURE="wayland")
        # The restore token that goes with the seeded consent, where dovrin-rec keeps it.
        state = os.path.join(values["XDG_STATE_HOME"], "dovrin")
        os.makedirs(state, exist_ok=True)
        token = os.path.join(state, "screencast-restore-token")
        shutil.copy(os.path.join(DATA, "token.txt"), token)
        os.chmod(token, 0o600)
        # The portal client's own copy: a restored session hands out a new token each time.
        self.token = os.path.join(work, "gst-token")
        shutil.copy(os.path.join(DATA, "token.txt"), self.token)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def run_ours(desktop, out, seconds=SECONDS):
    """records for `seconds` once started; (process CPU, mutter CPU, effective seconds, pictures received)"""
    proc = subprocess.Popen([REC, "record", "--out", out, "--fps", str(FPS), "--cursor", "0"], env=desktop.env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    read_until(proc.stdout, r'"ev":"started"')
    m0 = cpu_of_pid(desktop.mutter)
    time.sleep(seconds)
    m1 = cpu_of_pid(desktop.mutter)
    proc.stdin.write("stop\n")
    proc.stdin.flush()
    done = re.search(r'"ev":"done".*"fresh":(\d+).*"seconds":([0-9.eE+-]+)', proc.stdout.read())
    cpu, code = child_cpu(proc.pid)
    if code != 0 or not done:
        sys.exit("dovrin-rec ended with status %d%s: %s" % (code, "" if done else " and no done line",
                                                           proc.stderr.read()))
    return cpu, m1 - m0, float(done.group(2)), int(done.group(1))


def gst_pipeline(settings, out, keepalive=True):
    # threads, bit-rate (kbit/s) and key-frame interval as ours; profile through the caps.
    return (f"pipewiresrc fd=3 path={{node}} keepalive-time={1000 // FPS if keepalive else 0} do-timestamp=true "
            f"! videorate silent=false ! video/x-raw,framerate={FPS}/1 ! videoconvert "
            f"! x264enc speed-preset=superfast bitrate={settings['bitrate']} key-int-max={settings['keyint']} "
            f"threads={settings['threads']} bframes=0 vbv-buf-capacity=0 "
            f"! video/x-h264,profile=constrained-baseline ! h264parse ! mp4mux ! filesink location={out}")


def run_gst(desktop, settings, out, seconds=SECONDS, keepalive=True):
    """GStreamer on the portal's stream for `seconds` once playing; (gst CPU, mutter CPU, seconds, pictures
    videorate took in)"""
    pipeline = gst_pipeline(settings, out, keepalive).replace("fd=3", "fd={fd}")
    proc = subprocess.Popen(["/usr/bin/python3", PORTAL, desktop.token, "--", "gst-launch-1.0", "-e", "-v"]
                            + pipeline.split(), env=desktop.env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    gst = int(read_until(proc.stdout, r"^CHILD (\d+)").group(1))
    read_until(proc.stdout, r"Setting pipeline to PLAYING")
    playing = time.monotonic()
    # The encoder is set up once the first picture has come through: counted from there, as ours from "started".
    read_until(proc.stdout, r"x264enc0.GstPad:src: caps")
    m0 = cpu_of_pid(desktop.mutter)
    time.sleep(seconds)
    m1 = cpu_of_pid(desktop.mutter)
    # videorate fills the file from the moment the pipeline plays.
    seconds = time.monotonic() - playing
    os.kill(gst, signal.SIGINT)  # -e: end of stream, so that mp4mux finishes the file
    rest, err = proc.communicate(timeout=60)
    m = re.search(r"^GST_CPU ([0-9.]+) rc=(-?\d+)", rest, re.M)
    if proc.returncode != 0 or not m:
        sys.exit("gstreamer failed:\n" + rest + err)
    # videorate's last notified counts; out is the file's frames, added by the caller.
    last = lambda name: ([0] + [int(n) for n in re.findall(r"GstVideoRate:videorate0: %s = (\d+)" % name, rest)])[-1]
    return float(m.group(1)), m1 - m0, seconds, last("drop") - last("duplicate")


def idle_mutter(desktop):
    """the compositor's CPU over SECONDS with nothing capturing"""
    m0 = cpu_of_pid(desktop.mutter)
    time.sleep(SECONDS)
    return cpu_of_pid(desktop.mutter) - m0


def stop_pattern(pattern):
    """ends the pattern client; one waiting for a frame callback that never comes ignores SIGTERM"""
    pattern.terminate()
    try:
        pattern.wait(2)
    except subprocess.TimeoutExpired:
        pattern.kill()
        pattern.wait()


def x264_settings(path):
    """the x264 settings string a file's SEI holds"""
    with open(path, "rb") as f:
        data = f.read()
    m = re.search(rb"x264 - core [ -~]+", data)
    return m.group(0).decode() if m else ""


def check(path, seconds):
    """frames, frames expected, missing or repeated presentation indices, distinct pictures"""
    probe = lambda *a: subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", *a, path],
                                      capture_output=True, text=True).stdout
    base = probe("-show_entries", "stream=time_base", "-of", "csv=p=0").strip()
    if not base:
        return 0, FPS * seconds, -1, 0  # not a playable file
    num, den = map(int, base.split("/"))
    pts = sorted(int(p) for p in probe("-show_entries", "packet=pts", "-of", "csv=p=0").split() if p != "N/A")
    bad = sum(1 for i, p in enumerate(pts) if round(p * num * FPS / den) != i + round(pts[0] * num * FPS / den))
    md5 = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "framemd5", "-"],
                         capture_output=True, text=True).stdout
    distinct = len({line.split(",")[-1] for line in md5.splitlines() if not line.startswith("#")})
    return len(pts), FPS * seconds, bad, distinct


def sei_differences(ours, theirs):
    """the x264 options whose values differ between two SEI strings"""
    options = lambda sei: dict(o.split("=", 1) for o in sei.split(" - ", 1)[-1].split() if "=" in o)
    a, b = options(ours), options(theirs)
    return {k: (a.get(k), b.get(k)) for k in sorted(set(a) | set(b)) if a.get(k) != b.get(k)}


def time_codes(path):
    """how many different time codes the pattern client's band shows in the file's frames (its 20 cells of
    64 x 80 pixels, white for a set bit): the distinct pictures of the content, which re-encoded repeats
    (whose decoded pixels drift a little) do not add to"""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vf", "crop=1280:80:0:0", "-f", "rawvideo",
                          "-pix_fmt", "gray", "-"], capture_output=True).stdout
    size = 1280 * 80
    codes = set()
    for f in range(len(raw) // size):
        row = raw[f * size + 40 * 1280:f * size + 41 * 1280]
        codes.add(sum((1 << (19 - i)) for i in range(20) if row[i * 64 + 32] > 128))
    return len(codes)


def spread(values):
    return "%.3f [%.3f-%.3f]" % (statistics.median(values), min(values), max(values))


def main():
    for path in (REC, PATTERN):
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing: build the tree first (scripts/setup)")
    if subprocess.run(["gst-inspect-1.0", "x264enc"], capture_output=True).returncode != 0:
        sys.exit("x264enc is missing (gstreamer1.0-plugins-ugly; scripts/install-deps tests installs it)")
    work = tempfile.mkdtemp()
    t = time.monotonic()
    desktop = Desktop(work)
    print("desktop up in %s ms (script) / %.0f ms (wall)" % (desktop.startup_ms, (time.monotonic() - t) * 1000))
    results = {}  # (content, who) -> [(process CPU, mutter's extra CPU) per second of recording]
    # The one pattern client, before anything else: mutter gives no frame callbacks to a client that
    # comes after another has gone or after a screen cast has ended, so it would stand still.
    pattern = subprocess.Popen([PATTERN], env=desktop.env, stdout=subprocess.PIPE, text=True)
    try:
        read_until(pattern.stdout, r"^READY")
        # Our settings, from a short file of ours.
        sample = os.path.join(work, "sample.mp4")
        run_ours(desktop, sample, 1)
        ours_sei = x264_settings(sample)
        settings = {k: re.search(k + r"=(\d+)", ours_sei).group(1) for k in ("bitrate", "keyint", "threads")}
        print("x264enc set to:", settings)
        gst_sample = os.path.join(work, "gst-sample.mp4")
        run_gst(desktop, settings, gst_sample, 1)
        print("our SEI:       ", ours_sei)
        print("GStreamer SEI: ", x264_settings(gst_sample))
        print("options that differ (ours, GStreamer's):", sei_differences(ours_sei, x264_settings(gst_sample)))
        for content in ("moving", "still"):
            if content == "still":
                stop_pattern(pattern)
                pattern = None
            for r in range(ROUNDS):
                time.sleep(0.5)
                idle = idle_mutter(desktop)
                if content == "moving" and idle < 0.05 * SECONDS:
                    print("warning: the compositor is idle; the pattern client does not move", flush=True)
                order = ("ours", "gst") if (r % 2 == 0) == (content == "moving") else ("gst", "ours")
                for who in order:
                    out = os.path.join(work, f"{who}-{content}-{r}.mp4")
                    if who == "ours":
                        cpu, mut, secs, received = run_ours(desktop, out)
                    else:
                        cpu, mut, secs, received = run_gst(desktop, settings, out, keepalive=content == "still")
                    frames, expected, bad, distinct = check(out, secs)
                    if content == "moving":
                        distinct = time_codes(out)
                    if who == "gst":
                        received += frames  # in = out + dropped - duplicated
                    extra = max(mut - idle, 0.0)
                    # Per second of recording: GStreamer's file also holds what it made before its first picture.
                    per_second = cpu / (frames / FPS) if frames else float("inf")
                    # The same, per distinct picture in the file: a consumer that takes fewer pictures
                    # costs the compositor fewer copies and shows less.
                    per_picture = (per_second + extra / SECONDS) * (frames / FPS) / max(distinct, 1)
                    distinct_rate = distinct / (frames / FPS) if frames else 0.0
                    results.setdefault((content, who), []).append((per_second, extra / SECONDS, per_picture,
                                                                   distinct_rate, received / secs))
                    print("round %d %-6s %-4s  CPU %.2f s for %.1f s of file = %.3f s/s; mutter %.2f s, idle %.2f s, "
                          "extra %.3f s/s; frames %d / expected %.1f, missing or repeated indices %d, distinct "
                          "pictures %d (%.1f a second), pictures received %d (%.1f a second)"
                          % (r + 1, content, who, cpu, frames / FPS, per_second, mut, idle, extra / SECONDS, frames,
                             expected, bad, distinct, distinct_rate, received, received / secs), flush=True)
        print("\n%d rounds of %.0f s at %d fps, load average %s" % (ROUNDS, SECONDS, FPS,
                                                                   open("/proc/loadavg").read().split()[:3]))
        print("CPU seconds per second of recording, median [min-max]:")
        print("%-7s %-20s %-20s %-20s %-20s %-20s %s" % ("content", "ours", "ours+mutter extra", "gst", "gst+mutter extra",
                                                         "ratio (process)", "ratio (with mutter)"))
        for content, target in (("moving", 0.5), ("still", 0.2)):
            o, g = results[(content, "ours")], results[(content, "gst")]
            print("%-7s %-20s %-20s %-20s %-20s %-20s %s (target <= %.1f)" % (
                content, spread([x[0] for x in o]), spread([x[0] + x[1] for x in o]), spread([x[0] for x in g]),
                spread([x[0] + x[1] for x in g]), spread([a[0] / b[0] for a, b in zip(o, g)]),
                spread([(a[0] + a[1]) / (b[0] + b[1]) for a, b in zip(o, g)]), target))
        print("Distinct pictures per second of file, and pictures received per second, median [min-max]:")
        for content in ("moving", "still"):
            o, g = results[(content, "ours")], results[(content, "gst")]
            print("%-7s distinct: ours %s  gst %s  ratio %s; received: ours %s  gst %s" % (
                content, spread([x[3] for x in o]), spread([x[3] for x in g]),
                spread([a[3] / b[3] if b[3] else float("inf") for a, b in zip(o, g)]),
                spread([x[4] for x in o]), spread([x[4] for x in g])))
        print("CPU milliseconds (process and the compositor's extra) per distinct picture, median [min-max]:")
        for content in ("moving", "still"):
            o, g = results[(content, "ours")], results[(content, "gst")]
            ms = lambda rows: spread([x[2] * 1000 for x in rows])
            print("%-7s ours %s  gst %s  ratio %s" % (content, ms(o), ms(g),
                                                      spread([a[2] / b[2] for a, b in zip(o, g)])))
    finally:
        if pattern:
            stop_pattern(pattern)
        desktop.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
