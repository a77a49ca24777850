#!/usr/bin/env python3
"""Looks at recordings of the test back end's picture (tests/wayland/portal_backend.cpp):
a #20C040 background, a 200x150 box at y 200 whose pixels encode their place
(red 255, blue = x across the box, green = y down it), the pointer a 16x16 white
square with a black frame, its hot spot top-left.

  frames.py picture FILE      the 10 s recording: size, length, box, pointer
  frames.py whole FILE LO HI  the file decodes without errors and lasts LO..HI s
Prints one line: what was found; exit 1 when it is wrong.
"""
import json
import subprocess
import sys

W, H = 1280, 720
BOX_W, BOX_H, BOX_Y = 200, 150, 200


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-print_format", "json", "-show_streams",
                          "-show_format", path], capture_output=True, text=True, timeout=60)
    return json.loads(out.stdout or "{}")


def frame_at(path, seconds):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-ss", str(seconds), "-i", path, "-frames:v", "1",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, timeout=60).stdout
    if len(raw) != W * H * 3:
        raise SystemExit(f"frame at {seconds} s: {len(raw)} bytes, not a {W}x{H} picture")
    return lambda x, y: raw[(y * W + x) * 3:(y * W + x) * 3 + 3]


def near(c, want, tol=40):
    return all(abs(a - b) <= tol for a, b in zip(c, want))


def check_picture(path):
    info = probe(path)
    video = [s for s in info.get("streams", []) if s.get("codec_type") == "video"]
    if not video or (video[0].get("width"), video[0].get("height")) != (W, H):
        raise SystemExit(f"not a {W}x{H} video: {video[:1]}")
    duration = float(info.get("format", {}).get("duration", 0))
    if not 9.0 <= duration <= 11.5:
        raise SystemExit(f"length {duration:.2f} s, not about 10 s")
    found = []
    for t, (px, py) in ((2, (300, 500)), (8.5, (1000, 500))):
        pix = frame_at(path, t)
        for x, y in ((5, 5), (W - 5, H - 5), (W // 2, 650)):
            if not near(pix(x, y), (0x20, 0xC0, 0x40)):
                raise SystemExit(f"{t} s: background at {x},{y} is {list(pix(x, y))}")
        row = BOX_Y + BOX_H // 2
        cols = [x for x in range(W) if pix(x, row)[0] > 200]
        if not cols or not BOX_W - 6 <= cols[-1] - cols[0] + 1 <= BOX_W + 6:
            raise SystemExit(f"{t} s: no {BOX_W}-wide box on row {row} (red columns {cols[:1]}..{cols[-1:]})")
        left = cols[0]
        rows = [y for y in range(H) if pix(left + BOX_W // 2, y)[0] > 200]
        if not rows or abs(rows[0] - BOX_Y) > 3 or abs(len(rows) - BOX_H) > 6:
            raise SystemExit(f"{t} s: the box is not at y {BOX_Y} (rows {rows[:1]}.., {len(rows)} high)")
        # Its pixels say where in the box they are: the picture is not shifted or mirrored.
        c = pix(left + 150, BOX_Y + 30)
        if abs(c[2] - 150 * 255 // (BOX_W - 1)) > 30 or abs(c[1] - 30 * 255 // (BOX_H - 1)) > 30:
            raise SystemExit(f"{t} s: box pixel {list(c)} does not match its place")
        inside, frame = pix(px + 8, py + 8), pix(px + 1, py + 1)
        if not (min(inside) > 200 and max(frame) < 80):
            raise SystemExit(f"{t} s: no pointer at {px},{py} (inside {list(inside)}, edge {list(frame)})")
        found.append(f"{t} s: box at x {left}, pointer at {px},{py}")
    print(f"{W}x{H}, {duration:.2f} s; " + "; ".join(found))


def check_whole(path, lo, hi):
    info = probe(path)
    duration = float(info.get("format", {}).get("duration", 0))
    errors = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"],
                            capture_output=True, text=True, timeout=120).stderr.strip()
    if errors:
        raise SystemExit(f"decoding errors: {errors.splitlines()[:3]}")
    if not lo <= duration <= hi:
        raise SystemExit(f"length {duration:.2f} s, not {lo}..{hi} s")
    print(f"a whole file of {duration:.2f} s")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "picture":
        check_picture(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "whole":
        check_whole(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
