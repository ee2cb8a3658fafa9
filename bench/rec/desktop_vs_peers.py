#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""dovrin-rec against FFmpeg and GStreamer recording the same X11 desktop.

Contenders, each on the same Xvfb with the same content, with the x264
settings our own file records in its SEI (preset, profile, bit rate, key-frame
interval, threads):

  ours    dovrin-rec record --fps F --cursor 0            (4K: scaled by --max-side, default 1920)
  ffmpeg  ffmpeg -f x11grab -framerate F -draw_mouse 0 [-vf scale] -c:v libx264 ...
  gst     gst-launch-1.0 -e ximagesrc use-damage=D show-pointer=false ! video/x-raw,framerate=F/1
            ! videoconvert [! videoscale] ! x264enc ... ! mp4mux ! filesink

Contents (Xvfb 1920x1080 unless said):
  video   full-screen moving video: FFmpeg's testsrc2 shown by build/tools/frame-player
  typing  an xterm on a still desktop receiving about 10 characters a second, caret blinking
  window  a 640x360 testsrc2 video in a window on a still desktop
  clock   a still desktop where only a clock ticks, once a second (build/tools/clock-code)
  still   a still desktop, nothing changing
  4k      the video on a 3840x2160 screen (1080p frames shown twice as large), recorded scaled to 1920x1080
  60      the video at 60 frames a second, recorded at 60

The still desktop is one testsrc2 picture as wallpaper. The players draw each
frame's number into its top left corner (24 blocks, as clock-code draws its
clock), read back from every file.

Each round runs an idle stretch (the content alone, for the X server's own CPU
with it) and then every contender in a rotating order. CPU is the process's
own (user + system, from wait4, with its peak resident memory) per second of
file, plus the X server's CPU beyond the idle stretch per second. Each file is
checked: frames against fps x recorded seconds, missing or repeated
presentation indices, distinct pictures (decoded MD5s) and, where the content
has one, distinct frame numbers read back, and (but for typing) PSNR and SSIM
against the pictures the screen showed, rebuilt from the numbers read
(picture_quality.py). Medians with min-max at the end, ratios to FFmpeg in the
same round.

Usage: bench/rec/desktop_vs_peers.py [--build DIR] [--seconds S] [--rounds N]
           [--contents video,typing,...] [--contenders ours,ffmpeg,gst] [--use-damage 0|1] [--keep DIR]
           [--quality 0|1]
Needs xterm (scripts/install-deps tests installs it) and a built tree (build/tools, build/src/rec).
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clock_lag import read_codes  # noqa: E402
import picture_quality  # noqa: E402
from picture_quality import Layout  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TICKS = os.sysconf("SC_CLK_TCK")
CONTENTS = ("video", "typing", "window", "clock", "still", "4k", "60")
# Targets as ratios to FFmpeg's CPU (process + X server), and whether the content changes every frame.
TARGETS = {"video": 0.75, "typing": 0.05, "window": 0.35, "clock": 0.05, "still": 0.03}
TYPED = ("the quick brown fox jumps over the lazy dog; pack my box with five dozen liquor jugs. "
         "sphinx of black quartz, judge my vow! 0123456789 ")


class Content:
    """what one content needs: screen size, rate, the processes that draw it, and where its counter is"""

    def __init__(self, name, screen=(1920, 1080), fps=30, counter=None, every_frame=False, layout=None):
        self.name, self.screen, self.fps, self.counter, self.every_frame = name, screen, fps, counter, every_frame
        # How its source pictures are rebuilt at 1920x1080 for the quality figures; None: they cannot be.
        self.layout = layout


def contents_table():
    # counter: (x, y, block) of the frame number on the screen. The typing xterm has no number to rebuild it from.
    full_video = lambda fps: Layout(False, (1920, 1080, 0, 0, fps), (0, 0, 16))
    return {
        "video": Content("video", counter=(0, 0, 16), every_frame=True, layout=full_video(30)),
        "typing": Content("typing"),
        "window": Content("window", counter=(640, 360, 16), every_frame=True,
                          layout=Layout(True, (640, 360, 640, 360, 30), (640, 360, 16))),
        "clock": Content("clock", counter=(0, 0, 8), layout=Layout(True, None, (0, 0, 8))),
        "still": Content("still", layout=Layout(True, None, None)),
        # Shown as 1080p frames at twice the size: at 1920x1080 they are those frames again.
        "4k": Content("4k", screen=(3840, 2160), counter=(0, 0, 32), every_frame=True, layout=full_video(30)),
        "60": Content("60", fps=60, counter=(0, 0, 16), every_frame=True, layout=full_video(60)),
    }


def cpu_of_pid(pid):
    """user + system CPU seconds a running process has used"""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def reap(proc):
    """waits for a child: (CPU seconds, peak resident MB, exit status)"""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024, proc.returncode


class Screen:
    """an Xvfb and the processes drawing the content on it"""

    def __init__(self, content, tools):
        w, h = content.screen
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", f"{w}x{h}x24", "-nolisten",
                                      "tcp", "-nocursor"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            sys.exit("Xvfb did not start")
        self.display = ":" + number
        self.env = dict(os.environ, DISPLAY=self.display, DOVRIN_CAPTURE="x11")
        self.env.pop("WAYLAND_DISPLAY", None)
        self.procs = []
        self.tools = tools
        self.draw(content)
        time.sleep(1.5)  # first pictures up, fonts loaded

    def spawn(self, args, **kw):
        p = subprocess.Popen(args, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def video(self, w, h, x, y, fps, block, zoom=1):
        """testsrc2 through frame-player: FFmpeg writes raw frames into the player's standard input"""
        size = f"{w // zoom}x{h // zoom}"
        src = subprocess.Popen(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=s={size}:r={fps}",
                                "-f", "rawvideo", "-pix_fmt", "bgra", "-"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=self.env, start_new_session=True)
        self.procs.append(src)
        self.spawn([self.tools["frame-player"], str(w), str(h), str(x), str(y), str(fps), str(block), str(zoom)],
                   stdin=src.stdout)
        src.stdout.close()

    def wallpaper(self):
        w, h = self.screen_size
        src = subprocess.Popen(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=s={w}x{h}:r=1",
                                "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra", "-"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.spawn([self.tools["frame-player"], str(w), str(h), "0", "0", "0", "0"], stdin=src.stdout)
        src.stdout.close()
        src.wait()
        time.sleep(0.5)

    def draw(self, c):
        w, h = self.screen_size = c.screen
        if c.name in ("video", "4k", "60"):
            # 4K: a 1080p picture shown at twice the size; making 4K frames would take the machine's CPU.
            self.video(w, h, 0, 0, c.fps, c.counter[2], 2 if w > 1920 else 1)
            return
        self.wallpaper()
        if c.name == "window":
            self.video(640, 360, 640, 360, c.fps, c.counter[2])
        elif c.name == "clock":
            self.spawn([self.tools["clock-code"], str(c.counter[2]), "1000"])
        elif c.name == "typing":
            typer = ("import sys, time\n"
                     f"text = {TYPED!r}\n"
                     "column = 0\n"
                     "while True:\n"
                     "    for ch in text:\n"
                     "        column += 1\n"
                     "        sys.stdout.write(ch if column < 72 or ch != ' ' else '\\n')\n"
                     "        column = 0 if column >= 72 and ch == ' ' else column\n"
                     "        sys.stdout.flush()\n"
                     "        time.sleep(0.1)\n")
            self.spawn(["xterm", "-geometry", "90x30+420+200", "-fa", "DejaVu Sans Mono", "-fs", "11", "-bc",
                        "-bg", "#1e1e1e", "-fg", "#d0d0d0", "-e", sys.executable, "-u", "-c", typer])

    def cpu(self):
        return cpu_of_pid(self.xvfb.pid)

    def stop(self):
        for p in reversed(self.procs):
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            p.wait()
        self.xvfb.terminate()
        self.xvfb.wait()


def read_until(pipe, pattern, what):
    lines = []
    while True:
        line = pipe.readline()
        if not line:
            raise RuntimeError("%s ended before '%s':\n%s" % (what, pattern, "".join(lines)))
        lines.append(line)
        m = re.search(pattern, line)
        if m:
            return m


class Run:
    """one recording: process CPU and peak memory, X server CPU over the measured stretch, seconds recorded"""

    def __init__(self, cpu, rss, x_cpu, seconds):
        self.cpu, self.rss, self.x_cpu, self.seconds = cpu, rss, x_cpu, seconds


def run_ours(screen, args, content, out):
    proc = subprocess.Popen([args.rec, "record", "--out", out, "--fps", str(content.fps), "--cursor", "0"],
                            env=screen.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    read_until(proc.stdout, r'"ev":"started"', "dovrin-rec")
    x0 = screen.cpu()
    time.sleep(args.seconds)
    x1 = screen.cpu()
    proc.stdin.write("stop\n")
    proc.stdin.flush()
    rest = proc.stdout.read()
    done = re.search(r'"ev":"done".*"seconds":([0-9.eE+-]+)', rest)
    err = proc.stderr.read()
    cpu, rss, code = reap(proc)
    if code != 0 or not done:
        raise RuntimeError("dovrin-rec ended with status %d%s: %s" % (code, "" if done else " and no done line", err))
    return Run(cpu, rss, x1 - x0, float(done.group(1)))


def scaled(content):
    return content.screen != (1920, 1080)


def ffmpeg_command(screen, content, s, out):
    w, h = content.screen
    cmd = ["ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-framerate", str(content.fps), "-video_size",
           f"{w}x{h}", "-draw_mouse", "0", "-i", screen.display]
    if scaled(content):
        cmd += ["-vf", "scale=1920:1080:flags=bilinear"]
    return cmd + ["-c:v", "libx264", "-preset", s["preset"], "-profile:v", "baseline", "-b:v", s["bitrate"] + "k",
                  "-g", s["keyint"], "-bf", "0", "-threads", s["threads"], "-pix_fmt", "yuv420p", out]


def gst_command(content, s, use_damage, out):
    scale = ["!", "videoscale", "!", "video/x-raw,width=1920,height=1080"] if scaled(content) else []
    return (["gst-launch-1.0", "-e", "ximagesrc", f"use-damage={'true' if use_damage else 'false'}",
             "show-pointer=false", "!", f"video/x-raw,framerate={content.fps}/1", "!", "videoconvert"] + scale +
            ["!", "x264enc", f"speed-preset={s['preset']}", f"bitrate={s['bitrate']}", f"key-int-max={s['keyint']}",
             f"threads={s['threads']}", "bframes=0", "vbv-buf-capacity=0", "!",
             "video/x-h264,profile=constrained-baseline", "!", "h264parse", "!", "mp4mux", "!", "filesink",
             f"location={out}"])


def run_peer(screen, args, content, out, who):
    """FFmpeg or GStreamer for the same stretch; stopped as a user would (q, or an end of stream on SIGINT)"""
    if who == "ffmpeg":
        cmd = ffmpeg_command(screen, content, args.settings, out)
    else:
        cmd = gst_command(content, args.settings, args.use_damage, out)
    proc = subprocess.Popen(cmd, env=screen.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    # Its file's time runs from the pipeline playing (GStreamer) or the output being opened after the first
    # grab (FFmpeg, which says nothing at -v error); our "started" line comes at our first picture.
    if who == "gst":
        read_until_bytes(proc.stdout, b"Setting pipeline to PLAYING", "gst-launch-1.0")
    else:
        while not os.path.exists(out) and proc.poll() is None:
            time.sleep(0.01)
    began = time.monotonic()
    x0 = screen.cpu()
    time.sleep(args.seconds)
    x1 = screen.cpu()
    if who == "ffmpeg":
        proc.stdin.write(b"q")
        proc.stdin.flush()
    else:
        proc.send_signal(signal.SIGINT)
    seconds = time.monotonic() - began
    # Read what it says without reaping it, so that wait4 gives its own CPU and memory.
    err = proc.stdout.read().decode(errors="replace")
    cpu, rss, code = reap(proc)
    if code != 0:
        raise RuntimeError("%s ended with status %d: %s" % (who, code, err[-2000:]))
    return Run(cpu, rss, x1 - x0, seconds)


def read_until_bytes(pipe, marker, what):
    seen = b""
    while marker not in seen:
        chunk = pipe.readline()
        if not chunk:
            raise RuntimeError("%s ended before %r:\n%s" % (what, marker, seen.decode(errors="replace")))
        seen += chunk


def x264_settings(path):
    with open(path, "rb") as f:
        data = f.read()
    m = re.search(rb"x264 - core [ -~]+", data)
    return m.group(0).decode() if m else ""


def probe(path, *a):
    return subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", *a, path], capture_output=True,
                          text=True).stdout


def frame_numbers(path, content):
    """the frame number (or clock) shown in each frame, None where unreadable"""
    x, y, block = content.counter
    if scaled(content):  # recorded at 1920 wide
        factor = 1920 / content.screen[0]
        x, y, block = int(x * factor), int(y * factor), int(block * factor)
    return read_codes(path, x, y, block)


class Check:
    def __init__(self, path, content, seconds):
        self.expected = content.fps * seconds
        base = probe(path, "-show_entries", "stream=time_base", "-of", "csv=p=0").strip()
        if not base:
            self.frames, self.bad, self.distinct, self.numbers, self.unreadable, self.shown = 0, -1, 0, None, 0, None
            return
        num, den = map(int, base.split("/"))
        pts = sorted(int(p) for p in probe(path, "-show_entries", "packet=pts", "-of", "csv=p=0").split()
                     if p != "N/A")
        first = round(pts[0] * num * content.fps / den) if pts else 0
        indices = [round(p * num * content.fps / den) - first for p in pts]
        self.frames = len(pts)
        # Missing or repeated indices: every index from 0 to the last exactly once.
        self.bad = len(set(range(indices[-1] + 1)) ^ set(indices)) + (len(indices) - len(set(indices))) if pts else 0
        md5 = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "framemd5", "-"], capture_output=True,
                             text=True).stdout
        self.distinct = len({line.split(",")[-1] for line in md5.splitlines() if not line.startswith("#")})
        self.numbers, self.unreadable, self.shown = None, 0, None
        if content.counter:
            shown = list(frame_numbers(path, content))
            self.unreadable = sum(1 for v in shown if v is None)
            seen = [v for v in shown if v is not None]
            self.numbers = len(set(seen))
            # The frame player numbers the frames it shows one by one: what the screen showed meanwhile.
            self.shown = max(seen) - min(seen) + 1 if seen and content.every_frame else None

    def text(self):
        s = "frames %d / %.0f expected, bad indices %d, distinct pictures %d" % (
            self.frames, self.expected, self.bad, self.distinct)
        if self.shown is not None:
            s += ", frame numbers %d of %d shown (%d unreadable)" % (self.numbers, self.shown, self.unreadable)
        elif self.numbers is not None:
            s += ", clock values %d (%d unreadable)" % (self.numbers, self.unreadable)
        return s

    def keeps_up(self):
        """every presentation index, the frames the time asks for, and at least 90% of what the screen showed"""
        return (self.bad == 0 and self.frames >= 0.98 * self.expected and self.shown is not None and
                self.numbers >= 0.9 * min(self.shown, self.frames))


def spread(values, form="%.3f"):
    if not values:
        return "-"
    return (form + " [" + form + "-" + form + "]") % (statistics.median(values), min(values), max(values))


def our_settings(screen, args, content, work):
    sample = os.path.join(work, "sample.mp4")
    seconds = args.seconds
    args.seconds = 1
    try:
        run_ours(screen, args, content, sample)
    finally:
        args.seconds = seconds
    sei = x264_settings(sample)
    settings = {k: re.search(r"\b" + k + r"=(\d+)", sei).group(1) for k in ("bitrate", "keyint", "threads")}
    settings["preset"] = args.preset
    return settings, sei


def bench_content(args, content, tools, work, results):
    screen = Screen(content, tools)
    try:
        args.settings, sei = our_settings(screen, args, content, work)
        print(f"\n== {content.name}: {content.screen[0]}x{content.screen[1]} at {content.fps} fps, "
              f"x264 settings {args.settings}", flush=True)
        seis = {}
        for r in range(args.rounds):
            time.sleep(0.5)
            x0 = screen.cpu()
            time.sleep(args.seconds / 2)
            idle = (screen.cpu() - x0) / (args.seconds / 2)
            # Rotated each round, so that no contender always comes first or last.
            order = args.contenders[r % len(args.contenders):] + args.contenders[:r % len(args.contenders)]
            for who in order:
                out = os.path.join(work, f"{content.name}-{who}-{r}.mp4")
                if who == "ours":
                    run = run_ours(screen, args, content, out)
                else:
                    run = run_peer(screen, args, content, out, who)
                check = Check(out, content, run.seconds)
                quality = (picture_quality.measure(out, content.layout, content.fps)
                           if args.quality and content.layout else None)
                per_file_second = content.fps / check.frames if check.frames else float("inf")
                process = run.cpu * per_file_second
                x_extra = max(run.x_cpu / args.seconds - idle, 0.0)
                seis.setdefault(who, x264_settings(out))
                results.setdefault((content.name, who), []).append(
                    dict(process=process, total=process + x_extra, rss=run.rss, check=check, quality=quality))
                print("  round %d %-6s CPU %.2f s (%.3f s per s of file) + X %.3f s/s beyond idle %.3f = %.3f; "
                      "peak RSS %.0f MB; %s" % (r + 1, who, run.cpu, process, x_extra, idle, process + x_extra,
                                                run.rss, check.text()), flush=True)
                if quality:
                    print("          %s" % quality.text(), flush=True)
                if args.keep:
                    shutil.copy(out, args.keep)
                os.unlink(out)
        ours = seis.get("ours", sei)
        for who, s in seis.items():
            same = " (the same as ours)" if who != "ours" and s == ours else ""
            print("   %-7s x264 SEI%s: %s" % (who, same, s.partition("options: ")[2] or "none"))
    finally:
        screen.stop()


def quality_lines(args, name, results):
    """PSNR and SSIM of each contender's files, median [min-max] over rounds, and the gap to FFmpeg's in each round"""
    base = results.get((name, "ffmpeg"), [])
    for who in args.contenders:
        figures = [x["quality"] for x in results.get((name, who), []) if x["quality"]]
        if not figures:
            continue
        line = "    %-6s PSNR all %s (Y %s, U %s, V %s) dB, SSIM Y %s" % (
            who, spread([q.psnr["all"] for q in figures], "%.2f"), spread([q.psnr["y"] for q in figures], "%.2f"),
            spread([q.psnr["u"] for q in figures], "%.2f"), spread([q.psnr["v"] for q in figures], "%.2f"),
            spread([q.ssim_y for q in figures], "%.4f"))
        gaps = [a["quality"].psnr["all"] - b["quality"].psnr["all"] for a, b in zip(results[(name, who)], base)
                if a["quality"] and b["quality"]]
        if gaps and who != "ffmpeg":
            line += ", PSNR all - FFmpeg's %s dB" % spread(gaps, "%+.2f")
        print(line + "; colour " + ", ".join(sorted({q.said for q in figures})))


def summary(args, results):
    print("\n%d rounds of %.0f s, load average %s" % (args.rounds, args.seconds,
                                                       " ".join(open("/proc/loadavg").read().split()[:3])))
    print("CPU seconds per second of file (process + X server beyond idle), median [min-max]; "
          "ratio to FFmpeg in the same round")
    table = contents_table()
    for name in args.contents:
        content = table[name]
        line = [f"{name:7}"]
        base = results.get((name, "ffmpeg"))
        for who in args.contenders:
            runs = results.get((name, who), [])
            if not runs:
                continue
            line.append("%s %s, peak RSS %s MB" % (who, spread([x["total"] for x in runs]),
                                                    spread([x["rss"] for x in runs], "%.0f")))
            if base and who != "ffmpeg":
                ratios = [a["total"] / b["total"] for a, b in zip(runs, base) if b["total"] > 0]
                target = TARGETS.get(name)
                line.append("%s/ffmpeg %s%s" % (who, spread(ratios), " (target <= %.2f)" % target if target and
                                                who == "ours" else ""))
        print("  " + "; ".join(line))
        quality_lines(args, name, results)
        if content.every_frame:
            for who in args.contenders:
                for x in results.get((name, who), []):
                    c = x["check"]
                    print("    %-6s %s: %s" % (who, "keeps up" if c.keeps_up() else "does NOT keep up", c.text()))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--seconds", type=float, default=6)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--contents", default=",".join(CONTENTS))
    ap.add_argument("--contenders", default="ours,ffmpeg,gst")
    ap.add_argument("--use-damage", type=int, default=0, help="ximagesrc's use-damage (default 0)")
    ap.add_argument("--preset", default="superfast", help="x264's preset: ours unless DOVRIN's default changes")
    ap.add_argument("--keep", help="a folder to copy every file to")
    ap.add_argument("--quality", type=int, default=1, help="PSNR and SSIM against the source pictures (default 1)")
    args = ap.parse_args()
    args.contents = [c for c in args.contents.split(",") if c]
    args.contenders = [c for c in args.contenders.split(",") if c]
    for c in args.contents:
        if c not in CONTENTS:
            sys.exit(f"unknown content {c}; one of {', '.join(CONTENTS)}")
    build = os.path.abspath(args.build)
    args.rec = os.path.join(build, "src/rec/dovrin-rec")
    tools = {t: os.path.join(build, "tools", t) for t in ("frame-player", "clock-code")}
    for path in [args.rec, *tools.values()]:
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing: build the tree first (scripts/setup)")
    for program in ("Xvfb", "ffmpeg", "gst-launch-1.0", "xterm"):
        if not shutil.which(program):
            sys.exit(f"{program} is missing (scripts/install-deps tests installs it)")
    work = tempfile.mkdtemp()
    results = {}
    started = time.monotonic()
    try:
        for name in args.contents:
            bench_content(args, contents_table()[name], tools, work, results)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    summary(args, results)
    print("total %.0f s" % (time.monotonic() - started))


if __name__ == "__main__":
    main()
