#!/usr/bin/env python3
"""A client of the engine and the controller written from idl/README.md alone.

It starts the controller, has it start the engine, and drives every method of
both doors with their errors, as a client in another language would. Run by
CTest with the folder of the built programs as its argument; it uses a runtime
folder and home of its own, so it never meets another test's engine.
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

MAGIC = 0x4C554D44
VERSION = 1
REQUEST, RESPONSE, EVENT = 1, 2, 3

S_OK = 0
E_NOTIMPL = -0x7FFFBFFF  # 0x80004001
E_FAIL = -0x7FFFBFFB  # 0x80004005
E_INVALIDARG = -0x7FF8FFA9  # 0x80070057
CONNECT_E_NOCONNECTION = -0x7FFBFE00  # 0x80040200
CONNECT_E_ADVISELIMIT = -0x7FFBFDFF  # 0x80040201

EVENTS_IID = "{AAA11B4D-BA23-4E2E-AC70-32E3CCD4DF08}"
ENGINE_VERSION = "v2.5.BETA"

POST_COMMAND, ABORT, POST_CONFIG, READ_CONFIG, POST_ADVISE = 1, 2, 3, 4, 5
GET_VIDEO_SIZE, CHECK_VERSION, SHUT_DOWN, ADVISE, UNADVISE = 6, 7, 8, 9, 10
KICK_START, STOP_SERVICE = 101, 102


def hresult(value):
    return struct.unpack("<i", struct.pack("<I", value & 0xFFFFFFFF))[0]


def text(s):
    data = s.encode("utf-8")
    return struct.pack("<I", len(data)) + data


def frame(kind, payload):
    return struct.pack("<IHHI", MAGIC, VERSION, kind, len(payload)) + payload


class Door:
    """One connection: requests answered in order, events set aside."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(15)
        self.sock.connect(path)
        self.buf = b""
        self.events = []
        self.next_id = 1

    def close(self):
        self.sock.close()

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_frame(self):
        magic, version, kind, length = struct.unpack("<IHHI", self._read(12))
        assert magic == MAGIC and version == VERSION, (hex(magic), version)
        return kind, self._read(length)

    def send_raw(self, data):
        self.sock.sendall(data)

    def call(self, method, args=b""):
        rid = self.next_id
        self.next_id += 1
        self.send_raw(frame(REQUEST, struct.pack("<II", rid, method) + args))
        return self.response(rid)

    def response(self, rid):
        while True:
            kind, payload = self.read_frame()
            if kind == EVENT:
                self.events.append(parse_event(payload))
                continue
            assert kind == RESPONSE, kind
            got, result = struct.unpack("<Ii", payload[:8])
            assert got == rid, (got, rid)
            return result, payload[8:]

    def event(self, code, timeout):
        """The first event with p1 == code within timeout seconds."""
        end = time.monotonic() + timeout
        while True:
            for e in self.events:
                if e[1] == code:
                    self.events.remove(e)
                    return e
            left = end - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                kind, payload = self.read_frame()
            except socket.timeout:
                return None
            finally:
                self.sock.settimeout(15)
            if kind == EVENT:
                self.events.append(parse_event(payload))


def parse_event(payload):
    ints = struct.unpack("<6i", payload[:24])
    (n,) = struct.unpack("<I", payload[24:28])
    return ints + (payload[28:28 + n].decode("utf-8"),)


def read_text(data):
    (n,) = struct.unpack("<I", data[:4])
    return data[4:4 + n].decode("utf-8"), data[4 + n:]


def wait_for(predicate, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class DoorClientTest(unittest.TestCase):
    programs = None

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="door-client-")
        self.runtime = os.path.join(self.root, "runtime")
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.runtime, 0o700)
        os.mkdir(self.home, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, HOME=self.home)
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            self.env.pop(name, None)
        self.folder = os.path.join(self.runtime, "lumora")
        self.engine_door = os.path.join(self.folder, "ravelo.sock")
        self.controller_door = os.path.join(self.folder, "holvan.sock")
        self.doors = []
        self.controller = None

    def tearDown(self):
        for d in self.doors:
            d.close()
        # Whatever is left running of ours ends with the test: only processes
        # started with this test's runtime folder, never another test's.
        mine = ("XDG_RUNTIME_DIR=" + self.runtime).encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if mine in f.read().split(b"\0"):
                        os.kill(int(pid), 9)
            except (OSError, ProcessLookupError):
                pass
        if self.controller:
            self.controller.wait(timeout=10)
        shutil.rmtree(self.root, ignore_errors=True)

    def open(self, path):
        d = Door(path)
        self.doors.append(d)
        return d

    def start_engine(self):
        """Finds the engine as the document says: the controller starts it."""
        self.assertFalse(os.path.exists(self.engine_door))
        if not os.path.exists(self.controller_door):
            self.controller = subprocess.Popen([os.path.join(self.programs, "holvan")], env=self.env,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                               start_new_session=True)
            self.assertTrue(wait_for(lambda: os.path.exists(self.controller_door), 5))
        controller = self.open(self.controller_door)
        pairs = [("DISPLAY", self.env.get("DISPLAY", "")), ("HOME", self.home),
                 ("XDG_RUNTIME_DIR", self.runtime)]
        args = struct.pack("<iI", 0, len(pairs)) + b"".join(text(n) + text(v) for n, v in pairs)
        result, outs = controller.call(KICK_START, args)
        self.assertEqual(result, S_OK)
        self.assertEqual(outs, b"")
        self.assertTrue(wait_for(lambda: os.path.exists(self.engine_door), 10))
        return controller

    def test_every_method_and_error(self):
        controller = self.start_engine()
        # The controller (it ends 2 s after the start): malformed arguments, then stop.
        self.assertEqual(controller.call(KICK_START, struct.pack("<i", 0))[0], E_INVALIDARG)
        self.assertEqual(controller.call(STOP_SERVICE)[0], S_OK)
        self.assertTrue(wait_for(lambda: not os.path.exists(self.controller_door), 10))
        engine = self.open(self.engine_door)

        result, outs = engine.call(CHECK_VERSION, text(ENGINE_VERSION))
        self.assertEqual(result, S_OK)
        self.assertEqual(read_text(outs)[0], ENGINE_VERSION)

        result, outs = engine.call(ADVISE)
        self.assertEqual(result, S_OK)
        self.assertEqual(struct.unpack("<i", outs)[0], 1)
        other = self.open(self.engine_door)
        self.assertEqual(other.call(ADVISE)[0], CONNECT_E_ADVISELIMIT)

        self.assertEqual(engine.call(POST_ADVISE, text(EVENTS_IID) + text("relative/path"))[0], E_INVALIDARG)
        data = os.path.join(self.home, "data")
        os.mkdir(data)
        self.assertEqual(engine.call(POST_ADVISE, text(EVENTS_IID) + text(data))[0], S_OK)
        # The files live under the folder handed over.
        self.assertTrue(wait_for(lambda: os.path.isdir(os.path.join(data, "Kivex")), 10))

        self.assertEqual(engine.call(POST_COMMAND, struct.pack("<5i", 53, 0, 0, 0, 0) + text(""))[0], S_OK)
        self.assertEqual(engine.call(ABORT, struct.pack("<i", 1))[0], S_OK)
        self.assertEqual(engine.call(POST_CONFIG, text("key") + text("value"))[0], S_OK)
        result, outs = engine.call(READ_CONFIG, text("key"))
        self.assertEqual(result, S_OK)
        self.assertEqual(read_text(outs)[0], "")

        missing = os.path.join(self.home, "none.flv")
        result, outs = engine.call(GET_VIDEO_SIZE, text(missing))
        self.assertEqual(result, E_FAIL)
        self.assertEqual(outs, b"")
        warning = engine.event(33, 10)
        self.assertIsNotNone(warning)
        self.assertEqual(warning[0], 0)
        self.assertTrue(warning[6])  # the language file's text 342, or one naming the file

        # Unknown methods, the controller's methods and malformed arguments.
        self.assertEqual(engine.call(77)[0], E_NOTIMPL)
        self.assertEqual(engine.call(KICK_START, struct.pack("<iI", 0, 0))[0], E_NOTIMPL)
        self.assertEqual(engine.call(CHECK_VERSION, struct.pack("<I", 10) + b"v2")[0], E_INVALIDARG)
        self.assertEqual(engine.call(CHECK_VERSION, text(ENGINE_VERSION) + b"x")[0], E_INVALIDARG)
        self.assertEqual(engine.call(POST_CONFIG, text("k") + struct.pack("<I", 2) + b"\xc3\x28")[0], E_INVALIDARG)
        # A response frame sent to the engine: id 0, E_INVALIDARG, the connection stays.
        engine.send_raw(frame(RESPONSE, struct.pack("<Ii", 5, 0)))
        self.assertEqual(engine.response(0)[0], E_INVALIDARG)
        self.assertEqual(engine.call(READ_CONFIG, text("k"))[0], S_OK)

        # The heartbeat while idle: 1 / 105 every 5 seconds.
        beat = engine.event(105, 12)
        self.assertIsNotNone(beat)
        self.assertEqual(beat[0], 1)

        # A bad header: id 0, E_INVALIDARG, then the connection closes.
        other.send_raw(struct.pack("<IHHI", 0x12345678, 1, 1, 0))
        self.assertEqual(other.response(0)[0], E_INVALIDARG)
        with self.assertRaises(ConnectionError):
            other.read_frame()

        self.assertEqual(engine.call(UNADVISE, struct.pack("<i", 2))[0], CONNECT_E_NOCONNECTION)
        self.assertEqual(engine.call(UNADVISE, struct.pack("<i", 1))[0], S_OK)
        self.assertEqual(engine.call(UNADVISE, struct.pack("<i", 1))[0], CONNECT_E_NOCONNECTION)
        self.assertEqual(engine.call(SHUT_DOWN, struct.pack("<i", 0))[0], S_OK)
        # Without a receiver the engine is not gone: it still answers long after
        # six heartbeats would have failed.
        self.assertEqual(engine.call(READ_CONFIG, text("k"))[0], S_OK)

        # Command 18 ends the engine; its door goes away.
        self.assertEqual(engine.call(POST_COMMAND, struct.pack("<5i", 18, 0, 0, 0, 0) + text(""))[0], S_OK)
        self.assertTrue(wait_for(lambda: not os.path.exists(self.engine_door), 15))


    def test_a_client_without_a_receiver_keeps_the_engine_while_it_records(self):
        # Connected, announced with PostAdvise, never advised a receiver: the
        # heartbeats and the recording's events have nowhere to go, and that is no
        # reason to end. Six heartbeats take 30 s; wait well past that.
        self.start_engine()
        engine = self.open(self.engine_door)
        self.assertEqual(engine.call(CHECK_VERSION, text(ENGINE_VERSION))[0], S_OK)
        data = os.path.join(self.home, "data")
        os.mkdir(data)
        self.assertEqual(engine.call(POST_ADVISE, text(EVENTS_IID) + text(data))[0], S_OK)
        if os.environ.get("DISPLAY"):
            self.assertEqual(engine.call(POST_COMMAND, struct.pack("<5i", 5, 0, 0, 0, 0) + text(""))[0], S_OK)
        time.sleep(45)
        self.assertTrue(os.path.exists(self.engine_door))
        self.assertEqual(engine.call(READ_CONFIG, text("k"))[0], S_OK)
        log = open(next(os.path.join(data, "Kivex", f) for f in os.listdir(os.path.join(data, "Kivex"))
                        if f.startswith("Lumora-"))).read()
        self.assertNotIn("Lost contact with the client", log)
        self.assertEqual(engine.call(POST_COMMAND, struct.pack("<5i", 6, 0, 0, 0, 0) + text(""))[0], S_OK)
        self.assertEqual(engine.call(POST_COMMAND, struct.pack("<5i", 18, 0, 0, 0, 0) + text(""))[0], S_OK)
        self.assertTrue(wait_for(lambda: not os.path.exists(self.engine_door), 20))
        if os.environ.get("DISPLAY"):
            self.assertIn("Starting recording", log)

    def test_a_version_mismatch_ends_the_engine(self):
        self.start_engine()
        engine = self.open(self.engine_door)
        result, outs = engine.call(CHECK_VERSION, text("v0.0"))
        self.assertEqual(result, E_FAIL)
        self.assertEqual(read_text(outs)[0], "")
        self.assertTrue(wait_for(lambda: not os.path.exists(self.engine_door), 15))


if __name__ == "__main__":
    DoorClientTest.programs = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
