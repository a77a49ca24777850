#!/usr/bin/env python3
"""Drives the recorder (dorvin) from outside on a private desktop, as a person would.

Used by scripts/screenshots (each Control Pad face saved as a PNG) and by
bench/dorvin_bench (start-up time, and the recorder's CPU and memory while the engine
records). The caller provides DISPLAY (a private Xvfb), PULSE_SERVER, and a private
HOME and XDG_RUNTIME_DIR; this module starts openbox and trayer on that display, writes
the settings, starts dorvin and reads its face through the test hook
($XDG_RUNTIME_DIR/lumora/dorvin.sock, one request line, one answer line).

    dorvin_driver.py screenshots OUTDIR --dorvin PATH
    dorvin_driver.py bench --dorvin PATH [--seconds 60] [--starts 3]
    dorvin_driver.py zoom --dorvin PATH [--seconds 10] [--presses 5]
    dorvin_driver.py zoomloop --dorvin PATH [--runs 20]

When a run fails, what shows why is kept before the private folders go: the day's logs,
the engine's ravelo.out, the recorder's output, the last face, the screen when a wait
gave up and at the end, in the folder given by --evidence (default:
./dorvin-failure-<time>), and the folder is named on standard error.
"""
import argparse
import ctypes
import datetime
import json
import math
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

# Generous: a loaded two-core machine, and a person would wait this long too.
STEP_TIMEOUT = 30.0
START_TIMEOUT = 90.0

READY, MESSAGE, ERROR, CAPTURED, RECORDING, PAUSED = 3, 1, 2, 4, 5, 8


def log(text):
    print(f"dorvin_driver: {text}", file=sys.stderr, flush=True)


# ---- the desktop ----------------------------------------------------------------


class Xlib:
    """The two questions asked of the X server directly: is there a window manager,
    and does someone own the tray selection."""

    def __init__(self):
        self.lib = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XGetSelectionOwner.restype = ctypes.c_ulong
        self.lib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.lib.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError("cannot open display " + os.environ.get("DISPLAY", ""))

    def owns(self, selection):
        atom = self.lib.XInternAtom(self.dpy, selection.encode(), 0)
        return self.lib.XGetSelectionOwner(self.dpy, atom) != 0

    def close(self):
        self.lib.XCloseDisplay(self.dpy)


def wait_until(pred, timeout, what):
    end = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > end:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(0.05)


class Desktop:
    """openbox and trayer (XEmbed tray host, top right) on the caller's display."""

    def __init__(self):
        self.procs = []

    def start(self):
        devnull = subprocess.DEVNULL
        self.procs.append(subprocess.Popen(["openbox", "--sm-disable"], stdout=devnull, stderr=devnull))
        self.procs.append(subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
             "--SetDockType", "true", "--expand", "true", "--transparent", "false"],
            stdout=devnull, stderr=devnull))
        x = Xlib()
        try:
            wait_until(lambda: x.owns("_NET_SYSTEM_TRAY_S0"), START_TIMEOUT, "trayer")
            wait_until(lambda: subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                              capture_output=True, text=True).stdout.find("window id") >= 0,
                       START_TIMEOUT, "openbox")
        finally:
            x.close()

    def stop(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True, stdout=subprocess.DEVNULL)


def click(x, y, button=1):
    xdotool("mousemove", "--sync", x, y, "click", button)


def key(keys):
    xdotool("key", "--clearmodifiers", keys)


def centre(c):
    return c["x"] + c["w"] // 2, c["y"] + c["h"] // 2


def screen_size():
    out = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True, check=True).stdout
    w, h = out.split()
    return int(w), int(h)


def grab(rect, path, margin=0):
    """One picture of a screen rectangle as PNG, through ffmpeg's x11grab."""
    sw, sh = screen_size()
    x = max(0, rect["x"] - margin)
    y = max(0, rect["y"] - margin)
    w = min(sw - x, rect["w"] + 2 * margin)
    h = min(sh - y, rect["h"] + 2 * margin)
    # x11grab wants even sizes for some pixel formats; PNG does not care, keep them even anyway.
    w -= w % 2
    h -= h % 2
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                    f"{w}x{h}", "-i", f"{os.environ['DISPLAY']}+{x},{y}", "-frames:v", "1", path], check=True)
    log(f"saved {path} ({w}x{h})")


# ---- the recorder ---------------------------------------------------------------


def data_folder():
    return os.path.join(os.environ["HOME"], ".local", "share")


def write_settings(**values):
    """Kivex.xml with the values that matter here; everything else keeps its default."""
    folder = os.path.join(data_folder(), "Kivex")
    os.makedirs(folder, exist_ok=True)
    videos = os.path.join(os.environ["HOME"], "Videos")
    os.makedirs(videos, exist_ok=True)
    settings = {
        "lumfolder": videos,
        "frameMode": "gdi",
        "mirrorPrompt": "false",
        "runMode": "bar",
        "recordMode": "bar",
        "useQuickPicks": "false",
        "countdown": "true",
        "languagePref": "en-US",
        "loglevel": "12345",
    }
    settings.update({k: str(v).lower() if isinstance(v, bool) else str(v) for k, v in values.items()})
    body = "".join(f"    <{k}>{v}</{k}>\n" for k, v in settings.items())
    with open(os.path.join(folder, "Kivex.xml"), "w", encoding="utf-8") as f:
        f.write(f'<?xml version="1.0" encoding="utf-8"?>\n<config>\n  <application>\n{body}  </application>\n</config>\n')
    return videos


class Dorvin:
    # Every recorder started in this run, so that a failure can keep their output.
    started = []

    def __init__(self, path):
        self.path = path
        self.proc = None
        self.hook = os.path.join(os.environ["XDG_RUNTIME_DIR"], "lumora", "dorvin.sock")
        self.output = None
        self.last_face = None
        self.exit_code = None

    def start(self):
        # An engine of an earlier start must be gone, or this one finds it with the old settings.
        try:
            wait_until(lambda: not own_processes("ravelo"), STEP_TIMEOUT, "the last engine to end")
        except TimeoutError:
            kill_own("ravelo")
        env = dict(os.environ, QT_QPA_PLATFORM="xcb")
        # No session bus: Qt docks its icon through XEmbed in trayer.
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        # Its output is kept beside the private home: a failure copies it out.
        self.output = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"dorvin-{len(Dorvin.started) + 1}.out")
        with open(self.output, "wb") as out:
            self.proc = subprocess.Popen([self.path], env=env, stdout=out, stderr=subprocess.STDOUT)
        Dorvin.started.append(self)

    def request(self, line, timeout=5.0):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(self.hook)
            s.sendall((line + "\n").encode())
            data = b""
            while b"\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return data.split(b"\n", 1)[0].decode("utf-8", "replace")

    def face(self):
        try:
            f = json.loads(self.request("FACE"))
        except (OSError, ValueError):
            return None
        self.last_face = f
        return f

    def wait(self, pred, what, timeout=STEP_TIMEOUT):
        last = [None]

        def check():
            f = self.face()
            last[0] = f
            return f if f is not None and pred(f) else None

        try:
            return wait_until(check, timeout, what)
        except TimeoutError:
            # The screen as it was when the wait gave up, before anything is closed.
            try:
                sw, sh = screen_size()
                grab({"x": 0, "y": 0, "w": sw, "h": sh}, last_screen_path())
            except (OSError, subprocess.CalledProcessError):
                pass
            raise TimeoutError(f"timed out waiting for {what}; last face: {json.dumps(last[0])[:2000]}")

    @staticmethod
    def control(face, name):
        for c in face.get("pad", {}).get("controls", []):
            if c.get("name") == name and c.get("visible", True):
                return c
        return None

    def click_pad(self, name):
        f = self.wait(lambda f: f["pad"].get("visible") and (self.control(f, name) or {}).get("enabled"),
                      f"{name} on the Control Pad")
        click(*centre(self.control(f, name)))

    def pad_face(self, number, what=None):
        return self.wait(lambda f: f["pad"].get("visible") and f["pad"].get("face") == number,
                         what or f"the Control Pad's face {number}")

    def placed(self, name):
        """The window once the window manager has placed and sized it: two polls agree."""
        last = [None]

        def settled(f):
            w = window(f, name)
            geometry = (w["x"], w["y"], w["w"], w["h"]) if w else None
            # A window the window manager has not sized yet is a pixel wide for a moment.
            still = w is not None and w["w"] > 16 and w["h"] > 16 and geometry == last[0]
            last[0] = geometry
            return still

        f = self.wait(settled, f"the window {name}")
        time.sleep(0.3)  # its first paint
        return window(f, name)

    def tray_click(self, button=1):
        f = self.wait(lambda f: f["tray"].get("visible") and f["tray"].get("w", 0) > 0, "the tray icon")
        click(*centre(f["tray"]), button)

    def exit(self):
        """Exit from the Control Pad, else SIGTERM; the engine goes with it."""
        if self.proc is None:
            return
        try:
            if self.proc.poll() is None:
                f = self.face()
                if f and f.get("state") in (READY,) and self.control(f, "btn1068"):
                    self.click_pad("btn1068")
                else:
                    self.proc.send_signal(signal.SIGTERM)
                self.proc.wait(STEP_TIMEOUT)
        except (subprocess.TimeoutExpired, TimeoutError, OSError):
            self.proc.kill()
            self.proc.wait()
        self.exit_code = self.proc.returncode
        self.proc = None


def window(face, name):
    """A visible top-level window of the recorder other than the pad, by object name.
    Qt now and then reports a freshly shown dialog's frame as 1x1 while its controls
    sit where they are on the screen: the window is then where its controls are, with
    the margins and title bar around them."""
    w = next((w for w in face.get("windows", []) if w.get("name") == name), None)
    if w and (w.get("w", 0) <= 16 or w.get("h", 0) <= 16):
        shown = [c for c in w.get("controls", []) if c.get("visible", True) and c.get("w", 0) > 0]
        if shown:
            x0 = min(c["x"] for c in shown) - 11
            y0 = min(c["y"] for c in shown) - 30
            x1 = max(c["x"] + c["w"] for c in shown) + 11
            y1 = max(c["y"] + c["h"] for c in shown) + 11
            w = dict(w, x=max(0, x0), y=max(0, y0), w=x1 - max(0, x0), h=y1 - max(0, y0))
    return w


def window_control(win, name):
    return next((c for c in win.get("controls", []) if c.get("name") == name), None) if win else None


def own_processes(name):
    """Pids of processes called name that run in this private session (our runtime folder)."""
    mine = os.environ["XDG_RUNTIME_DIR"].encode()
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm", "rb") as f:
                if f.read().strip() != name.encode():
                    continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if b"XDG_RUNTIME_DIR=" + mine not in f.read().split(b"\0"):
                    continue
        except OSError:
            continue
        out.append(int(entry))
    return out


def kill_own(name):
    for pid in own_processes(name):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


# ---- evidence of a failed run --------------------------------------------------


def last_screen_path():
    return os.path.join(os.environ.get("TMPDIR", "/tmp"), "screen-at-failure.png")


def keep_evidence(folder, error):
    """Copies what tells why a run failed out of the private folders, which the caller
    removes when the run ends: the day's logs, ravelo.out, the recorders' output, the
    last face each recorder showed, a picture of the whole screen, and the error."""
    os.makedirs(folder, exist_ok=True)
    sources = []
    logs = os.path.join(data_folder(), "Kivex")
    if os.path.isdir(logs):
        sources += [os.path.join(logs, n) for n in sorted(os.listdir(logs)) if n.endswith(".log")]
    sources.append(os.path.join(os.environ["XDG_RUNTIME_DIR"], "lumora", "ravelo.out"))
    sources.append(last_screen_path())
    # The recorders of this run's last steps; earlier ones ended well.
    recent = Dorvin.started[-2:]
    sources += [d.output for d in recent if d.output]
    for path in sources:
        try:
            shutil.copyfile(path, os.path.join(folder, os.path.basename(path)))
        except OSError:
            pass
    with open(os.path.join(folder, "failure.txt"), "w", encoding="utf-8") as f:
        f.write(f"{error}\n")
        for d in recent:
            code = d.proc.poll() if d.proc else d.exit_code
            f.write(f"recorder {d.output}: exit code {code}, last face: {json.dumps(d.last_face)}\n")
    try:
        sw, sh = screen_size()
        grab({"x": 0, "y": 0, "w": sw, "h": sh}, os.path.join(folder, "screen-at-end.png"))
    except (OSError, subprocess.CalledProcessError):
        pass
    log(f"the failed run's evidence is kept in {folder}")


# ---- screenshots ----------------------------------------------------------------


SKINS = (1, 2, 3)
DEFAULT_SKIN = 2  # the settings' default, the one the help book shows
# The pad stays on top: at the right edge it leaves the dialogs, which open centred, uncovered.
PAD_ASIDE = {"wbxpos": 1055, "wbypos": 330}
VOICE_OVER, ANNOTATING, EDIT, TRIMMING, SELECTING = 10, 11, 13, 14, 15


def quiet_pointer():
    xdotool("mousemove", "--sync", 5, 5)
    time.sleep(0.4)  # the last paint after the pointer left a button


def grab_pad(d, name, what):
    f = d.wait(lambda f: f["pad"].get("visible"), what)
    quiet_pointer()
    grab(d.face()["pad"], name)


def grab_menu(f, path):
    items = f["menu"]["items"]
    x0 = min(i["x"] for i in items)
    y0 = min(i["y"] for i in items)
    x1 = max(i["x"] + i["w"] for i in items)
    y1 = max(i["y"] + i["h"] for i in items)
    grab({"x": x0, "y": y0, "w": x1 - x0, "h": y1 - y0}, path, 6)


def grab_tray_menu(d, path):
    """The tray icon's menu (right click), saved, then closed."""
    d.tray_click(3)
    f = d.wait(lambda f: f["menu"].get("visible") and f["menu"].get("items"), "the tray menu")
    grab_menu(f, path)
    key("Escape")
    d.wait(lambda f: not f["menu"].get("visible"), "the menu to close")


def click_menu_item(d, name):
    f = d.wait(lambda f: any(i["name"] == name and i["enabled"] for i in f["menu"].get("items", [])),
               f"{name} in the menu")
    item = next(i for i in f["menu"]["items"] if i["name"] == name)
    click(*centre(item))


def close_window(d, name):
    """The window's close key, as a person would (through the window manager)."""
    w = window(d.face(), name)
    click(w["x"] + w["w"] // 2, w["y"] + 8)  # its title bar: the window becomes active
    time.sleep(0.3)
    key("alt+F4")
    d.wait(lambda f: not window(f, name), f"{name} to close")


def faces_of_a_skin(binary, outdir, skin):
    """Every face of the recorder in one skin, named as the help book names them."""
    os.makedirs(outdir, exist_ok=True)
    out = lambda name: os.path.join(outdir, name + ".png")
    # Each skin starts as a first day: no recording kept from the last skin's run.
    for folder in ("Kivex", "Temp"):
        shutil.rmtree(os.path.join(data_folder(), folder), ignore_errors=True)
    write_settings(countdown=True, skin=skin, **PAD_ASIDE)
    d = Dorvin(binary)
    d.start()
    try:
        f = d.wait(lambda f: f["tray"].get("visible") and f["tray"].get("w", 0) > 0, "the tray icon", START_TIMEOUT)
        d.pad_face(READY)
        grab_pad(d, out("pad-ready"), "Ready")
        tray = d.face()["tray"]
        grab({"x": tray["x"] - 40, "y": tray["y"], "w": tray["w"] + 40, "h": tray["h"]}, out("tray"), 4)
        grab_tray_menu(d, out("tray-menu"))

        # The options sheet, page by page.
        d.click_pad("btn1122")
        d.placed("dlgOptions")
        for page in ("options-basic", "options-login", "options-environment", "options-recording"):
            quiet_pointer()
            grab(window(d.face(), "dlgOptions"), out(page))
            key("ctrl+Tab")
            time.sleep(0.4)
        key("Escape")
        d.wait(lambda f: not window(f, "dlgOptions"), "the options to close")

        # Record: countdown, recording, its tray menu, zoomed, locked, annotating, selecting, paused.
        d.click_pad("btn1054")
        d.wait(lambda f: f.get("countdown") and f["pad"].get("visible"), "the countdown")
        grab_pad(d, out("pad-countdown"), "the countdown")
        d.wait(lambda f: not f.get("countdown") and f["pad"].get("face") == RECORDING, "recording", 20)
        time.sleep(1.5)  # the elapsed time shows
        grab_pad(d, out("pad-recording"), "Recording")
        grab_tray_menu(d, out("tray-menu-recording"))
        d.click_pad("btn1055")
        d.wait(lambda f: f["flags"][1], "zoomed")
        time.sleep(1.2)  # the zoom animation
        grab_pad(d, out("pad-zoomed"), "zoomed")
        d.click_pad("btn1289")
        d.wait(lambda f: f["flags"][2], "the zoom locked")
        grab_pad(d, out("pad-zoomlocked"), "locked")
        d.click_pad("btn1289")
        d.wait(lambda f: not f["flags"][2], "the lock released")
        d.click_pad("btn1055")
        d.wait(lambda f: not f["flags"][1], "unzoomed")
        d.click_pad("btn1288")
        d.wait(lambda f: f["pad"].get("face") == ANNOTATING, "annotating")
        time.sleep(0.5)
        grab_pad(d, out("pad-annotating"), "annotating")
        key("Escape")
        d.wait(lambda f: f["pad"].get("face") == RECORDING and not f["flags"][0], "recording after annotating")
        d.click_pad("btn1401")
        d.wait(lambda f: f["pad"].get("face") == SELECTING, "selecting a window")
        grab_pad(d, out("pad-selecting"), "selecting")
        # Press on the crosshair, point, and a right click cancels; the recording was paused for the choice.
        xdotool("mousemove", "--sync", *centre(d.control(d.face(), "lbl1404")))
        xdotool("mousedown", "1")
        xdotool("mousemove", "--sync", 400, 400)
        time.sleep(0.3)
        xdotool("click", "3")
        xdotool("mouseup", "1")
        d.wait(lambda f: f["pad"].get("face") in (RECORDING, PAUSED), "the choice cancelled")
        if d.face()["pad"].get("face") == RECORDING:
            d.click_pad("btn1054")
        d.pad_face(PAUSED)
        grab_pad(d, out("pad-paused"), "Paused")
        d.click_pad("btn1056")
        d.wait(lambda f: f["state"] == CAPTURED and f["pad"].get("face") == CAPTURED, "Recording Captured")
        grab_pad(d, out("pad-captured"), "Recording Captured")

        # The discard question, answered Cancel.
        d.click_pad("btn1061")
        d.pad_face(MESSAGE, "the discard question")
        grab_pad(d, out("pad-discard"), "the discard question")
        d.click_pad("btn1066")
        d.pad_face(CAPTURED, "Recording Captured again")

        # Save As and Open: the file dialogs, then Escape.
        d.tray_click(3)
        click_menu_item(d, "mnu32805")
        quiet_pointer()
        grab(d.placed("dlgSaveAs"), out("dlg-saveas"))
        key("Escape")
        d.wait(lambda f: not window(f, "dlgSaveAs"), "Save As to close")
        d.tray_click(3)
        f = d.wait(lambda f: any(i["name"] == "mnuPlay" and i["enabled"] for i in f["menu"].get("items", [])),
                   "Play in the menu")
        click(*centre(next(i for i in f["menu"]["items"] if i["name"] == "mnuPlay")))
        click_menu_item(d, "mnu57601")
        quiet_pointer()
        grab(d.placed("dlgOpen"), out("dlg-open"))
        key("Escape")
        d.wait(lambda f: not window(f, "dlgOpen") and not f["menu"].get("visible"), "Open to close")

        # The player, then the edit face and the trim view.
        d.click_pad("btn1058")
        quiet_pointer()
        time.sleep(1.0)  # a few pictures in
        grab(d.placed("dlg229"), out("player"))
        close_window(d, "dlg229")
        d.wait(lambda f: f["pad"].get("face") == CAPTURED, "Recording Captured after playing", 20)
        d.click_pad("btn1371")
        d.pad_face(EDIT, "the edit face")
        grab_pad(d, out("pad-edit"), "Edit")
        d.click_pad("btn1372")
        # Trimming an unsaved recording asks first; Save As keeps it, then the trim view opens.
        grab(d.placed("dlgConfirmUber"), out("dlg-unsaved"))
        f = d.face()
        click(*centre(next(c for c in window(f, "dlgConfirmUber")["controls"] if c["name"] == "btn1308")))
        d.placed("dlgSaveAs")
        key("ctrl+a")
        xdotool("type", "--delay", "20", os.path.join(os.environ["HOME"], "Videos", f"howto-{skin}.flv"))
        key("Return")
        d.wait(lambda f: not window(f, "dlgSaveAs"), "Save As to close")
        time.sleep(1.0)  # a few pictures in
        quiet_pointer()
        grab(d.placed("dlg229"), out("trim"))
        grab_pad(d, out("pad-trimming"), "Trimming")
        close_window(d, "dlg229")
        d.wait(lambda f: f["pad"].get("face") in (READY, CAPTURED, EDIT), "the pad after the trim view", 20)
        # The voice-over face, from the edit face.
        if d.face()["pad"].get("face") != EDIT:
            d.click_pad("btn1371")
            d.pad_face(EDIT, "the edit face again")
        d.click_pad("btn1287")
        try:
            # Without a current recording the button offers the recent recordings first.
            f = d.wait(lambda f: f["pad"].get("face") == VOICE_OVER or any(
                i["name"] == "mnu32837" for i in f["menu"].get("items", [])), "the voice-over face or its files", 10)
            if f["pad"].get("face") != VOICE_OVER:
                click_menu_item(d, "mnu32837")
            d.wait(lambda f: f["pad"].get("face") == VOICE_OVER, "the voice-over face", 20)
            grab_pad(d, out("pad-voiceover"), "Voice-over")
            d.click_pad("btn1061")
        except TimeoutError as e:
            log(f"no voice-over face: {e}"[:300])
    finally:
        d.exit()

    # The share dialogs, after a log-on to the local stand-in of the web service (its
    # account is the settings' empty one), then the mini bar: recording with recordMode "tool".
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    service_dir = os.path.join(os.environ["TMPDIR"] if "TMPDIR" in os.environ else "/tmp", f"service-{skin}")
    os.makedirs(service_dir, exist_ok=True)
    service = subprocess.Popen([sys.executable, os.path.join(root, "tests", "net", "test_service.py"), "--dir",
                                service_dir, "--user", "nnnn", "--password", "zzzz"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d = None
    try:
        port_file = os.path.join(service_dir, "port")
        wait_until(lambda: os.path.exists(port_file), STEP_TIMEOUT, "the stand-in web service")
        port = open(port_file).read().strip()
        write_settings(countdown=False, skin=skin, recordMode="tool", uploadURL=f"127.0.0.1:{port}",
                       secureConnect=False, **PAD_ASIDE)
        d = Dorvin(binary)
        d.start()
        d.wait(lambda f: f["tray"].get("visible") and f["tray"].get("w", 0) > 0, "the tray icon", START_TIMEOUT)
        d.pad_face(READY)
        for button, dialog, name in (("btn1065", "dlg350", "share-upload"), ("btn1031", "dlg469", "share-mail")):
            d.click_pad(button)
            quiet_pointer()
            grab(d.placed(dialog), out(name))
            key("Escape")
            d.wait(lambda f: not window(f, dialog) and not f.get("operation"), f"{dialog} to close")
        d.click_pad("btn1054")
        quiet_pointer()
        time.sleep(1.0)
        grab(d.placed("dlg411"), out("minibar"))
    finally:
        if d:
            d.exit()
        service.terminate()
        service.wait()


def record_zoom_lock(d, shots=None):
    """The screenshots' recording sequence: record through the countdown, the tray menu,
    zoom in, lock, unlock, zoom out, stop. shots: a folder for its pictures, or None."""
    out = (lambda name: os.path.join(shots, name + ".png")) if shots else (lambda name: os.devnull)
    take = (lambda d, name, what: grab_pad(d, out(name), what)) if shots else (lambda d, name, what: quiet_pointer())
    d.click_pad("btn1054")
    d.wait(lambda f: f.get("countdown") and f["pad"].get("visible"), "the countdown")
    d.wait(lambda f: not f.get("countdown") and f["pad"].get("face") == RECORDING, "recording", 20)
    time.sleep(1.5)
    take(d, "pad-recording", "Recording")
    d.tray_click(3)
    d.wait(lambda f: f["menu"].get("visible") and f["menu"].get("items"), "the tray menu")
    key("Escape")
    d.wait(lambda f: not f["menu"].get("visible"), "the menu to close")
    d.click_pad("btn1055")
    d.wait(lambda f: f["flags"][1], "zoomed")
    time.sleep(1.2)
    take(d, "pad-zoomed", "zoomed")
    d.click_pad("btn1289")
    d.wait(lambda f: f["flags"][2], "the zoom locked")
    d.click_pad("btn1289")
    d.wait(lambda f: not f["flags"][2], "the lock released")
    d.click_pad("btn1055")
    d.wait(lambda f: not f["flags"][1], "unzoomed")
    d.click_pad("btn1056")
    return d.wait(lambda f: f["state"] == CAPTURED and f["pad"].get("face") == CAPTURED, "Recording Captured")


SANITIZER_REPORTS = (b"ERROR: AddressSanitizer", b"WARNING: ThreadSanitizer", b"runtime error:",
                     b"ERROR: LeakSanitizer")
# Qt's own libraries are not built for ThreadSanitizer, so the recorder's reports of it
# are mostly about Qt's insides; only the engine's count.
RECORDER_REPORTS = tuple(r for r in SANITIZER_REPORTS if b"Thread" not in r)


def sanitizer_report(paths, reports=SANITIZER_REPORTS):
    """The first path whose text holds a sanitizer's report (sanitizer builds), or None."""
    for path in paths:
        try:
            with open(path, "rb") as f:
                text = f.read()
        except OSError:
            continue
        if any(r in text for r in reports):
            return path
    return None


def rescue_after_engine_loss(d):
    """After the Error face of a lost engine: OK, as a person would, and what became of
    the recording the engine was making (the recorder promises to finish it)."""
    f = d.face()
    if not f or f.get("connected") or not d.control(f, "btn1053"):
        return "no engine loss on the Control Pad"
    d.click_pad("btn1053")
    try:
        f = d.wait(lambda f: f["state"] in (READY, CAPTURED) and f["pad"].get("face") in (READY, CAPTURED),
                   "Ready or Recording Captured after the error")
    except TimeoutError as e:
        return f"the engine was lost; after OK: {e}"
    if f["state"] != CAPTURED:
        return "the engine was lost; the recording was not offered after OK"
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                            f["recording"]], capture_output=True, text=True)
    return (f"the engine was lost; the rescued recording {f['recording']} "
            + (f"plays ({probe.stdout.strip()} s)" if probe.returncode == 0 else f"does not open: {probe.stderr}"))


def zoom_loop(args):
    """The record-zoom-lock sequence again and again, each time in a recorder started
    afresh, until a run fails (its evidence is kept) or all have passed. With sanitizer
    builds a report in the engine's or the recorder's output fails the run too."""
    engine_out = os.path.join(os.environ["XDG_RUNTIME_DIR"], "lumora", "ravelo.out")
    for run in range(1, args.runs + 1):
        shutil.rmtree(os.path.join(data_folder(), "Temp"), ignore_errors=True)
        write_settings(countdown=True, skin=args.skin, **PAD_ASIDE)
        d = Dorvin(args.dorvin)
        d.start()
        try:
            d.wait(lambda f: f["tray"].get("visible") and f["tray"].get("w", 0) > 0, "the tray icon", START_TIMEOUT)
            d.pad_face(READY)
            try:
                f = record_zoom_lock(d)
            except TimeoutError as e:
                raise TimeoutError(f"{e}\n{rescue_after_engine_loss(d)}") from None
            probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                    f["recording"]], capture_output=True, text=True)
            if probe.returncode != 0:
                raise RuntimeError(f"run {run}: the recording does not open: {probe.stderr.strip()}")
        finally:
            d.exit()
        reported = sanitizer_report([engine_out]) or sanitizer_report([d.output], RECORDER_REPORTS)
        if reported:
            raise RuntimeError(f"run {run}: a sanitizer report in {reported}")
        log(f"run {run} of {args.runs} passed")
    return 0


def screenshots(args):
    skins = [int(s) for s in args.skins.split(",")] if args.skins else list(SKINS)
    for skin in skins:
        faces_of_a_skin(args.dorvin, os.path.join(args.outdir, f"skin-{skin}"), skin)
    if args.help_folder:
        import re
        book = open(os.path.join(args.help_folder, "LumHelp.xml"), encoding="utf-8").read()
        wanted = sorted(set(re.findall(r'picture="([^"]+)"', book)))
        source = os.path.join(args.outdir, f"skin-{DEFAULT_SKIN if DEFAULT_SKIN in skins else skins[0]}")
        missing = [w for w in wanted if not os.path.exists(os.path.join(source, w))]
        for w in wanted:
            if w not in missing:
                shutil.copyfile(os.path.join(source, w), os.path.join(args.help_folder, w))
        if missing:
            raise SystemExit(f"dorvin_driver: pictures the help book names but the run did not make: {missing}")
        log(f"{len(wanted)} help pictures refreshed in {args.help_folder}")
    log(f"faces saved in {args.outdir}")


# ---- bench ----------------------------------------------------------------------


def proc_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def proc_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def bench(args):
    hz = os.sysconf("SC_CLK_TCK")
    starts = []
    for i in range(args.starts):
        write_settings(countdown=False, recWidth=1920, recHeight=1080)
        d = Dorvin(args.dorvin)
        t0 = time.monotonic()
        d.start()
        d.wait(lambda f: f["tray"].get("visible"), "the tray icon", START_TIMEOUT)
        starts.append(time.monotonic() - t0)
        d.pad_face(READY)
        if i + 1 < args.starts:
            d.exit()
            wait_until(lambda: not own_processes("ravelo"), STEP_TIMEOUT, "the engine to end")

    # The last one records the whole 1920x1080 screen for the measured time.
    pid = d.proc.pid
    try:
        d.click_pad("btn1054")
        d.wait(lambda f: f["state"] == RECORDING and f["pad"].get("face") == RECORDING, "recording")
        time.sleep(2)  # past the start's one-off work
        engine = (own_processes("ravelo") or [None])[0]
        rss = []
        t0, c0 = time.monotonic(), proc_ticks(pid)
        e0 = proc_ticks(engine) if engine else 0
        end = t0 + args.seconds
        while time.monotonic() < end:
            rss.append(proc_rss_kb(pid))
            time.sleep(1)
        wall = time.monotonic() - t0
        cpu = (proc_ticks(pid) - c0) / hz / wall * 100
        engine_cpu = (proc_ticks(engine) - e0) / hz / wall * 100 if engine else float("nan")
        d.click_pad("btn1056")
        d.wait(lambda f: f["state"] == CAPTURED, "Recording Captured")
    finally:
        d.exit()

    print(f"dorvin start-up to tray icon shown: median {statistics.median(starts) * 1000:.0f} ms "
          f"(runs: {', '.join(f'{s * 1000:.0f}' for s in starts)} ms)")
    print(f"dorvin CPU while the engine records 1920x1080 for {wall:.0f} s: {cpu:.2f} % of one core "
          f"(goal: under 2 %) {'ok' if cpu < 2 else 'OVER GOAL'}")
    print(f"dorvin resident memory: max {max(rss) / 1024:.1f} MB, mean {statistics.mean(rss) / 1024:.1f} MB "
          f"(goal: under 60 MB) {'ok' if max(rss) < 60 * 1024 else 'OVER GOAL'}")
    print(f"for comparison, the engine: {engine_cpu:.1f} % of one core")
    return 0 if cpu < 2 and max(rss) < 60 * 1024 else 1


# ---- zoom bench -----------------------------------------------------------------

ZOOM_FPS = 10
# Vertical stripes 32 pixels wide: their spacing in a picture tells its scale.
STRIPE = 32


class Pointer:
    """The pointer moved through XTest, as a hand on a mouse moves it."""

    def __init__(self):
        self.x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError("cannot open display " + os.environ.get("DISPLAY", ""))

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, int(x), int(y), 0)
        self.x11.XFlush(self.dpy)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


def stripes_background(folder):
    """The root window tiled with the stripes (xsetroot and a bitmap)."""
    path = os.path.join(folder, "stripes.xbm")
    row = ", ".join(["0xff"] * (STRIPE // 8) + ["0x00"] * (STRIPE // 8))
    with open(path, "w") as f:
        f.write(f"#define stripes_width {2 * STRIPE}\n#define stripes_height 2\n"
                f"static unsigned char stripes_bits[] = {{\n   {row}, {row}}};\n")
    subprocess.run(["xsetroot", "-bitmap", path, "-fg", "white", "-bg", "black"], check=True)


def log_ms(line):
    """Milliseconds since local midnight of a log line ("L YYYY/MM/DD HH:MM:SS.mmm ...")."""
    h, m, rest = line[13:25].split(":")
    return (int(h) * 60 + int(m)) * 60000 + round(float(rest) * 1000)


def now_ms():
    t = datetime.datetime.now()
    return (t.hour * 60 + t.minute) * 60000 + t.second * 1000 + t.microsecond // 1000


def day_log():
    folder = os.path.join(data_folder(), "Kivex")
    text = ""
    for name in sorted(os.listdir(folder)):
        if name.endswith(".log"):
            with open(os.path.join(folder, name), errors="replace") as f:
                text += f.read()
    return text


def stripe_spacings(path, width, height):
    """(time, mean spacing of stripe edges on the middle row) for every picture."""
    times = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "frame=pts_time",
                            "-of", "csv=p=0", path], capture_output=True, text=True, check=True).stdout.split()
    rows = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-fps_mode", "passthrough", "-vf",
                           f"crop={width}:1:0:{height // 2}", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                          capture_output=True, check=True).stdout
    out = []
    for i, t in enumerate(times):
        row = rows[i * width:(i + 1) * width]
        if len(row) < width:
            break
        edges = [x for x in range(1, width) if (row[x] > 127) != (row[x - 1] > 127)]
        spacing = (edges[-1] - edges[0]) / (len(edges) - 1) if len(edges) > 2 else float("nan")
        out.append((float(t), spacing))
    return out


def zoom_bench(args):
    hz = os.sysconf("SC_CLK_TCK")
    sw, sh = screen_size()
    out_w, out_h = 1280, 720
    stripes_background(os.environ["TMPDIR"])
    write_settings(countdown=False, recWidth=out_w, recHeight=out_h, compression="lossless",
                   frameRate=ZOOM_FPS, recordMouseHalo=False, zoomWidth=640, zoomHeight=360,
                   wbxpos=0, wbypos=10000, disableHotKeys=False)
    # Another program holds the keyboard: hot keys reach only the engine's hooks.
    other = subprocess.Popen(["xclock", "-geometry", f"120x120+{sw - 200}+{sh - 200}"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pointer = Pointer()
    d = Dorvin(args.dorvin)
    d.start()
    pid = None
    try:
        d.wait(lambda f: f["tray"].get("visible"), "the tray icon", START_TIMEOUT)
        d.pad_face(READY)
        d.click_pad("btn1054")
        d.wait(lambda f: f["state"] == RECORDING and f["pad"].get("face") == RECORDING, "recording")
        pid = d.proc.pid
        time.sleep(1)
        click(sw - 140, sh - 140)
        started = [log_ms(l) for l in day_log().splitlines() if "EncoderThread::run - starting loop" in l][-1]

        def cpu_over(seconds, move):
            t0, c0 = time.monotonic(), proc_ticks(pid)
            n = 0
            while time.monotonic() - t0 < seconds:
                if move:
                    t = time.monotonic() - t0
                    pointer.move(sw / 2 + sw * 0.42 * math.sin(t * 2 * math.pi / 4),
                                 sh / 2 + sh * 0.4 * math.sin(t * 2 * math.pi / 3))
                    n += 1
                # 60 moves a second, as a mouse reports them.
                time.sleep(max(0.0, t0 + n / 60.0 - time.monotonic()))
            return (proc_ticks(pid) - c0) / hz / (time.monotonic() - t0) * 100

        pointer.move(sw // 2, sh // 2)
        idle = cpu_over(args.seconds, False)
        # The hot key, a few times: zoom in, then out again.
        presses = []
        for _ in range(args.presses):
            pointer.move(sw // 2 + 100, sh // 2 + 50)
            time.sleep(1.0)
            presses.append(now_ms())
            key("F9")
            d.wait(lambda f: f["flags"][1], "zoomed")
            time.sleep(1.5)  # the one-second animation, and pictures of the result
            key("F9")
            d.wait(lambda f: not f["flags"][1], "unzoomed")
            time.sleep(1.5)
        key("F9")
        d.wait(lambda f: f["flags"][1], "zoomed")
        time.sleep(1.5)
        zoomed_still = cpu_over(args.seconds, False)
        following = cpu_over(args.seconds, True)
        pointer.move(sw // 2, sh // 2)
        key("F9")
        d.wait(lambda f: not f["flags"][1], "unzoomed")
        d.click_pad("btn1056")
        f = d.wait(lambda f: f["state"] == CAPTURED, "Recording Captured")
        work = f.get("recording")
    finally:
        d.exit()
        pointer.close()
        other.terminate()
        other.wait()

    pictures = stripe_spacings(work, out_w, out_h)
    whole = pictures[0][1]
    delays = []
    for pressed in presses:
        at = (pressed - started) / 1000.0
        first = next((t for t, sp in pictures if t >= at - 0.5 and abs(sp - whole) > whole * 0.01), None)
        if first is not None:
            delays.append(started + first * 1000 - pressed)
    period = 1000.0 / ZOOM_FPS
    overlay = following - idle
    print(f"dorvin CPU while recording {sw}x{sh}, unzoomed and still: {idle:.2f} % of one core")
    print(f"dorvin CPU zoomed, pointer still: {zoomed_still:.2f} %")
    print(f"dorvin CPU zoomed, the area following a pointer moved 60 times a second: {following:.2f} %")
    print(f"the overlay's share: {overlay:.2f} % of one core (goal: under 3 %) {'ok' if overlay < 3 else 'OVER GOAL'}")
    if delays:
        worst = max(delays)
        print(f"hot key to the first zoomed picture in the file: median {statistics.median(delays):.0f} ms, "
              f"worst {worst:.0f} ms of {len(delays)} presses at {ZOOM_FPS} pictures a second "
              f"(goal: within two periods, {2 * period:.0f} ms) {'ok' if worst <= 2 * period else 'OVER GOAL'}")
    else:
        print("hot key to the first zoomed picture: no zoom found in the file")
    return 0 if overlay < 3 and delays and max(delays) <= 2 * period else 1


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="mode", required=True)
    s = sub.add_parser("screenshots")
    s.add_argument("outdir")
    s.add_argument("--dorvin", required=True)
    s.add_argument("--skins", help="comma-separated skin numbers (default: all three)")
    s.add_argument("--help-folder", help="refresh the help book's pictures in this folder (data/help)")
    b = sub.add_parser("bench")
    b.add_argument("--dorvin", required=True)
    b.add_argument("--seconds", type=float, default=60)
    b.add_argument("--starts", type=int, default=3)
    z = sub.add_parser("zoom")
    z.add_argument("--dorvin", required=True)
    z.add_argument("--seconds", type=float, default=10)
    z.add_argument("--presses", type=int, default=5)
    zl = sub.add_parser("zoomloop")
    zl.add_argument("--dorvin", required=True)
    zl.add_argument("--runs", type=int, default=20)
    zl.add_argument("--skin", type=int, default=DEFAULT_SKIN)
    for sp in (s, b, z, zl):
        sp.add_argument("--evidence", help="where a failed run keeps its logs (default: ./dorvin-failure-<time>)")
    args = p.parse_args()
    desktop = Desktop()
    try:
        desktop.start()
        if args.mode == "screenshots":
            return screenshots(args) or 0
        if args.mode == "zoomloop":
            return zoom_loop(args)
        return zoom_bench(args) if args.mode == "zoom" else bench(args)
    except BaseException as e:
        if not isinstance(e, SystemExit) or e.code not in (0, None):
            folder = args.evidence or os.path.abspath(
                "dorvin-failure-" + datetime.datetime.now().strftime("%Y%m%d-%H%M%S"))
            try:
                keep_evidence(folder, f"{type(e).__name__}: {e}")
            except Exception as keep_error:  # the original failure matters more
                log(f"could not keep the evidence: {keep_error}")
        raise
    finally:
        desktop.stop()
        # Nothing of this session may outlive it.
        for name in ("dorvin", "ravelo", "holvan"):
            kill_own(name)


if __name__ == "__main__":
    sys.exit(main())
