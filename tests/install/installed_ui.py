#!/usr/bin/env python3
"""The installed recorder as a person meets it: on a desktop of its own (Xvfb with
openbox), started with no LUMORA_* variable, it opens its help book from the Control
Pad and shows the page's picture, and a skin chosen in the options changes the pad.
Usage: installed_ui.py DORVIN WORKDIR [EVIDENCE_DIR]
Pictures of the help page and of the pad before and after go to WORKDIR (and to
EVIDENCE_DIR when given)."""
import json
import os
import shutil
import socket
import subprocess
import sys
import time

DORVIN, WORK = sys.argv[1], sys.argv[2]
EVIDENCE = sys.argv[3] if len(sys.argv) > 3 else ""
STEP = 30.0


def fail(text):
    print("FAIL:", text, file=sys.stderr)
    sys.exit(1)


def wait_until(pred, what, timeout=STEP):
    deadline = time.time() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.time() > deadline:
            fail("timed out waiting for " + what)
        time.sleep(0.2)


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True, stdout=subprocess.DEVNULL)


def click(c):
    xdotool("mousemove", "--sync", c["x"] + c["w"] // 2, c["y"] + c["h"] // 2, "click", 1)


def key(keys):
    xdotool("key", "--clearmodifiers", keys)


def grab(rect, path):
    """One picture of a screen rectangle: PNG for people, raw RGB for the comparison."""
    w, h = rect["w"] - rect["w"] % 2, rect["h"] - rect["h"] % 2
    src = ["-f", "x11grab", "-draw_mouse", "0", "-video_size", f"{w}x{h}",
           "-i", f"{os.environ['DISPLAY']}+{rect['x']},{rect['y']}", "-frames:v", "1"]
    subprocess.run(["ffmpeg", "-v", "error", "-y", *src, path], check=True)
    raw = subprocess.run(["ffmpeg", "-v", "error", *src, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         check=True, capture_output=True).stdout
    if EVIDENCE:
        os.makedirs(EVIDENCE, exist_ok=True)
        shutil.copy(path, EVIDENCE)
    return raw


def start_desktop():
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number:
        fail("Xvfb did not start")
    os.environ["DISPLAY"] = ":" + number
    procs = [xvfb]
    if shutil.which("openbox"):
        procs.append(subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        wait_until(lambda: "window id" in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                                         capture_output=True, text=True).stdout, "openbox")
    return procs


HOOK = os.path.join(os.environ["XDG_RUNTIME_DIR"], "lumora", "dorvin.sock")


def face():
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(HOOK)
            s.sendall(b"FACE\n")
            data = b""
            while b"\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return json.loads(data.split(b"\n", 1)[0])
    except (OSError, ValueError):
        return None


def control(controls, name):
    return next((c for c in controls if c.get("name") == name and c.get("visible", True)), None)


def window(f, name):
    return next((w for w in f.get("windows", []) if w.get("name") == name), None)


def wait_face(pred, what):
    return wait_until(lambda: (lambda f: f if f and pred(f) else None)(face()), what)


def pad_control(name):
    f = wait_face(lambda f: f["pad"].get("visible") and (control(f["pad"]["controls"], name) or {}).get("enabled"),
                  name + " on the Control Pad")
    return control(f["pad"]["controls"], name)


def window_control(win, name):
    f = wait_face(lambda f: window(f, win) and control(window(f, win)["controls"], name), f"{name} in {win}")
    return window(f, win), control(window(f, win)["controls"], name)


def difference(a, b):
    n = min(len(a), len(b))
    return sum(1 for i in range(0, n, 3) if a[i:i + 3] != b[i:i + 3]) / max(1, n // 3)


def main():
    procs = start_desktop()
    env = {k: v for k, v in os.environ.items() if not k.startswith("LUMORA_")}
    env["QT_QPA_PLATFORM"] = "xcb"
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    out = open(os.path.join(WORK, "dorvin-ui.out"), "wb")
    dorvin = subprocess.Popen([DORVIN], env=env, stdout=out, stderr=subprocess.STDOUT)
    try:
        pad_control("btn1282")
        time.sleep(0.5)  # the pad's first paint
        pad = wait_face(lambda f: f["pad"].get("visible"), "the pad")["pad"]
        before = grab(pad, os.path.join(WORK, "pad-before.png"))

        # The help book, from the pad's "?" button: its first page shows a picture of
        # the pad (the label is shown only when the picture was read).
        click(pad_control("btn1282"))
        win, picture = window_control("dlgHelp", "lblHelpPicture")
        time.sleep(0.5)
        grab(win, os.path.join(WORK, "help-page.png"))
        if picture["w"] < 50 or picture["h"] < 50:
            fail(f"the help picture is {picture['w']}x{picture['h']}")
        xdotool("mousemove", "--sync", win["x"] + win["w"] // 2, win["y"] + 10)
        key("Escape")
        wait_face(lambda f: not window(f, "dlgHelp"), "the help book to close")

        # Another skin from the options' Environment page (the third; Ctrl+Tab walks there).
        click(pad_control("btn1122"))
        _, ok = window_control("dlgOptions", "btnOK")
        xdotool("mousemove", "--sync", ok["x"] + ok["w"] // 2, ok["y"] + ok["h"] // 2)
        key("ctrl+Tab")
        key("ctrl+Tab")
        _, combo = window_control("dlgOptions", "cmb1268")
        # A turn of the wheel over the list picks the next skin, as it does for a person.
        xdotool("mousemove", "--sync", combo["x"] + combo["w"] // 2, combo["y"] + combo["h"] // 2, "click", 5)
        time.sleep(0.5)
        _, ok = window_control("dlgOptions", "btnOK")
        click(ok)
        wait_face(lambda f: not window(f, "dlgOptions"), "the options to close")
        time.sleep(0.5)
        pad = wait_face(lambda f: f["pad"].get("visible"), "the pad")["pad"]
        after = grab(pad, os.path.join(WORK, "pad-skin.png"))
        changed = difference(before, after)
        if changed < 0.2:
            fail(f"the pad looks the same after the skin change ({changed:.0%} of it changed)")
        print(f"help page shown with its picture; the new skin changed {changed:.0%} of the pad")
    finally:
        dorvin.terminate()
        try:
            dorvin.wait(30)
        except subprocess.TimeoutExpired:
            dorvin.kill()
        for p in reversed(procs):
            p.terminate()
            p.wait()


main()
