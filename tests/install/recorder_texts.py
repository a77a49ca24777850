#!/usr/bin/env python3
"""Waits for an installed recorder's hook socket (argv[1]) and checks that its Control
Pad carries language texts: the language file was found where the copy was installed."""
import json
import socket
import sys
import time

deadline = time.time() + 60
while True:
    try:
        s = socket.socket(socket.AF_UNIX)
        s.connect(sys.argv[1])
        break
    except OSError:
        if time.time() > deadline:
            sys.exit(1)
        time.sleep(0.2)
f = s.makefile("rw")
f.write("PROBE\n")
f.flush()
assert f.readline().strip() == "ME"
f.write("FACE\n")
f.flush()
face = json.loads(f.readline())
texts = [c.get("tooltip", "") for c in face.get("pad", {}).get("controls", [])]
# Tooltips are words, not blanks.
if not any(t.strip() for t in texts):
    print("no texts in", face, file=sys.stderr)
    sys.exit(1)
