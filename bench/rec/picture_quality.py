#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Picture quality of a desktop recording against the pictures its content showed.

The contents of desktop_vs_peers.py are made of known pictures: FFmpeg's
testsrc2 frames (numbered by frame-player in their top left corner), one
testsrc2 picture as wallpaper and clock-code's clock. From the number read in
each recorded frame the exact picture the screen showed is rebuilt (as BGRA,
as the X server held it), converted to 4:2:0 with the colour matrix and range
the file signals (chroma as the mean of each 2x2 block: the chroma a perfect
recorder would have to keep), and compared with the decoded frame by FFmpeg's
psnr and ssim filters. Frames whose number cannot be read are left out.

PSNR is from the mean squared error over all compared frames (as FFmpeg's
psnr filter gives it), for Y, U, V and the three together (weighted by their
sizes, 4:1:1); SSIM is the mean of each frame's SSIM of Y.
"""
import math
import os
import subprocess
import tempfile

from clock_lag import read_codes

BITS = 24
SIZE = (1920, 1080)  # every recording is compared at this size
# H.264 leaves the matrix unspecified unless the stream says; FFmpeg's scaler then takes BT.601.
MATRICES = {"bt709": "bt709", "smpte170m": "bt601", "bt470bg": "bt601", "unknown": "bt601", "": "bt601"}


class Layout:
    """how a content's source picture is made: a wallpaper or not, a testsrc2 video (w, h, x, y, fps) or not,
    and the 24-bit code (x, y, block) drawn over it, a frame number or the clock"""

    def __init__(self, wallpaper, video, code):
        self.wallpaper, self.video, self.code = wallpaper, video, code


def testsrc2(w, h, fps, first=0, last=None):
    """FFmpeg's testsrc2 frames as BGRA bytes, made the way the content player's source made them"""
    chosen = f"select=gte(n\\,{first})" + (f"*lte(n\\,{last})" if last is not None else "")
    count = ["-frames:v", str(last - first + 1)] if last is not None else []
    proc = subprocess.Popen(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=s={w}x{h}:r={fps}", "-vf",
                             chosen, *count, "-f", "rawvideo", "-pix_fmt", "bgra", "-"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    size = w * h * 4
    try:
        for n in range(first, last + 1 if last is not None else 1 << 62):
            frame = proc.stdout.read(size)
            if len(frame) < size:
                return
            yield n, frame
    finally:
        proc.kill()
        proc.wait()


def draw_code(picture, width, x, y, block, value):
    """the code as frame-player and clock-code draw it: row 0 white for each 1 bit, row 1 the inverse"""
    white, black = b"\xff\xff\xff\xff" * block, b"\x00\x00\x00\xff" * block
    for bit in range(BITS):
        one = (value >> (BITS - 1 - bit)) & 1
        left = x + bit * block
        for row in range(2 * block):
            top_row = row < block
            at = ((y + row) * width + left) * 4
            picture[at:at + 4 * block] = white if one == top_row else black


def paste(picture, width, frame, w, h, x, y):
    for row in range(h):
        at = ((y + row) * width + x) * 4
        picture[at:at + 4 * w] = frame[row * w * 4:(row + 1) * w * 4]


class Sources:
    """the source picture for each code value a recording shows, in the order asked"""

    def __init__(self, layout, values):
        self.layout = layout
        w, h = SIZE
        self.base = bytearray(next(testsrc2(w, h, 1, 0, 0))[1]) if layout.wallpaper else bytearray(w * h * 4)
        self.frames = None
        if layout.video:
            seen = [v for v in values if v is not None]
            self.first, self.last = (min(seen), max(seen)) if seen else (0, 0)
            self._restart()

    def _restart(self):
        vw, vh, _, _, fps = self.layout.video
        self.frames = testsrc2(vw, vh, fps, self.first, self.last)
        self.current = (-1, None)

    def video_frame(self, n):
        if n < self.current[0]:  # numbers come in order but for a stray one: start again
            self._restart()
        while self.current[0] < n:
            self.current = next(self.frames, (1 << 62, None))
        return self.current[1] if self.current[0] == n else None

    def picture(self, value):
        picture = bytearray(self.base)
        layout = self.layout
        if layout.video:
            vw, vh, x, y, _ = layout.video
            frame = self.video_frame(value)
            if frame is None:
                return None
            paste(picture, SIZE[0], frame, vw, vh, x, y)
        if layout.code:
            x, y, block = layout.code
            draw_code(picture, SIZE[0], x, y, block, value)
        return bytes(picture)


def probe_colour(path):
    """(matrix, range, pixel format, what the file says) for the file's video"""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=color_space,color_range,pix_fmt", "-of", "default=nw=1", path],
                         capture_output=True, text=True).stdout
    fields = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    space, rng, fmt = fields.get("color_space", ""), fields.get("color_range", ""), fields.get("pix_fmt", "yuv420p")
    matrix = MATRICES.get(space, "bt601")
    full = rng == "pc" or fmt == "yuvj420p"
    said = f"{space or 'unknown'}/{rng or 'unknown'}"
    return matrix, "pc" if full else "tv", fmt, said


def psnr(mse):
    return 10 * math.log10(255 * 255 / mse) if mse > 0 else float("inf")


class Quality:
    def __init__(self, mse, ssim_y, compared, said):
        self.mse, self.ssim_y, self.compared, self.said = mse, ssim_y, compared, said
        self.psnr = {plane: psnr(value) for plane, value in mse.items()}

    def text(self):
        p = self.psnr
        return "PSNR Y %.2f U %.2f V %.2f all %.2f dB, SSIM Y %.4f (%d frames, colour %s)" % (
            p["y"], p["u"], p["v"], p["all"], self.ssim_y, self.compared, self.said)


def parse_stats(path):
    """each line of a psnr or ssim stats file as {name: value}"""
    with open(path) as f:
        return [dict(item.split(":", 1) for item in line.split() if ":" in item) for line in f]


def decoded_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                          "stream=nb_read_frames", "-of", "csv=p=0", path], capture_output=True, text=True).stdout
    return int(out.strip() or 0)


def measure(path, layout, fps):
    """Quality of the file at `path` against the pictures `layout` rebuilds; None when nothing could be compared"""
    matrix, rng, fmt, said = probe_colour(path)
    # The code read in each decoded frame once: a peer's file with gaps in its timestamps has fewer frames.
    values = list(read_codes(path, *layout.code, decoded=True)) if layout.code else [0] * decoded_frames(path)
    sources = Sources(layout, values)
    w, h = SIZE
    with tempfile.TemporaryDirectory() as work:
        psnr_log, ssim_log = os.path.join(work, "psnr"), os.path.join(work, "ssim")
        # Both streams numbered frame by frame, so that the k-th decoded frame meets the k-th source picture.
        same_clock = f"setpts=N/({fps}*TB)"
        graph = (f"[0:v]scale=flags=area+accurate_rnd+full_chroma_inp:out_color_matrix={matrix}:out_range={rng},"
                 f"format={fmt},{same_clock},split[r1][r2];[1:v]{same_clock},split[d1][d2];"
                 f"[d1][r1]psnr=stats_file={psnr_log}:shortest=1;[d2][r2]ssim=stats_file={ssim_log}:shortest=1")
        proc = subprocess.Popen(["ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "bgr0", "-s", f"{w}x{h}",
                                 "-framerate", str(fps), "-i", "-", "-i", path, "-lavfi", graph, "-f", "null", "-"],
                                stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
        last, used = None, []
        try:
            for value in values:
                picture = sources.picture(value) if value is not None else None
                used.append(picture is not None)
                last = picture or last or bytes(sources.base)
                proc.stdin.write(last)
            proc.stdin.close()
        except BrokenPipeError:
            pass
        proc.wait()
        if proc.returncode != 0:
            return None
        psnr_rows, ssim_rows = parse_stats(psnr_log), parse_stats(ssim_log)
    kept = [k for k in range(min(len(psnr_rows), len(ssim_rows), len(used))) if used[k]]
    if not kept:
        return None
    mse = {plane: sum(float(psnr_rows[k]["mse_" + key]) for k in kept) / len(kept)
           for plane, key in (("y", "y"), ("u", "u"), ("v", "v"), ("all", "avg"))}
    ssim_y = sum(float(ssim_rows[k]["Y"]) for k in kept) / len(kept)
    return Quality(mse, ssim_y, len(kept), said)
