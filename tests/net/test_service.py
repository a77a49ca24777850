#!/usr/bin/env python3
"""The test stand-in for the maker's web service, the video site and the update host.

Speaks their side of the exchanges on one localhost port (plain, or plain and TLS on the
same port when given a certificate: a connection that opens with a TLS handshake is
answered over TLS, as a real host answers on 80 and 443), records every
request (head as JSON, body as raw bytes) so tests can check them byte for byte, and can
be told to misbehave per path prefix through /_control.

  test_service.py --dir DIR [--cert PEM --key PEM] [--user U --password P]
                  [--session S] [--no-bodies] [--anonymous]

Writes the port to DIR/port once it listens. Requests are recorded as DIR/req-NNNN.head
(request line, then "Name: value" lines, the recorder's own X-Recorded-* first) and
DIR/req-NNNN.body. Control (never recorded):
  GET  /_control/mode?path=PREFIX&mode=MODE[&arg=N]   MODE: normal slow drop status500
       malformed truncated endless empty trickle (2 bytes every N s, for ever)
       slowread (reads a body at about N KB/s)
  POST /_control/put?path=PATH   (body: the file to serve for GET PATH)
  POST /_control/answer?path=PREFIX[&status=N][&type=CT]   (body: the answer to every POST to
       PREFIX in place of the usual one, e.g. a hostile log-on answer; an empty body ends it)
"""
import argparse
import hashlib
import http.server
import os
import re
import socket
import ssl
import threading
import time
import urllib.parse

# Session hash salts shared with the engine (engine/net/WebService.cpp).
HASH_PREFIX = "kV3"
HASH_SUFFIX = "x9L"
AUTH_TOKEN = "DQAAAHtestauthtoken"
VIDEO_SITE_USER = "ytuser"


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.counter = 0
        self.modes = {}   # prefix -> (mode, arg)
        self.files = {}   # path -> bytes
        self.answers = {}  # prefix -> (status, content type, bytes)
        self.uploads = 0

    def next_index(self):
        with self.lock:
            self.counter += 1
            return self.counter

    def mode_for(self, path):
        with self.lock:
            best = None
            for prefix, m in self.modes.items():
                if path.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
                    best = (prefix, m)
            return best[1] if best else ("normal", 0)

    def answer_for(self, path):
        with self.lock:
            best = None
            for prefix, a in self.answers.items():
                if path.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
                    best = (prefix, a)
            return best[1] if best else None


def multipart_fields(body, content_type):
    m = re.search(r'boundary=("?)([^";]+)\1', content_type or "")
    if not m:
        return None
    boundary = b"--" + m.group(2).encode()
    fields = {}
    for part in body.split(boundary)[1:]:
        if part.startswith(b"--"):
            break
        head, _, value = part.partition(b"\r\n\r\n")
        if value.endswith(b"\r\n"):
            value = value[:-2]
        nm = re.search(rb'name="([^"]*)"', head)
        key = nm.group(1).decode() if nm else "atom"
        fields[key] = value
    return fields


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "LumoraTestService/1.0"

    def log_message(self, fmt, *a):
        pass

    @property
    def state(self):
        return self.server.state

    # --- plumbing -------------------------------------------------------------------
    def read_body(self, limit=None, rate_kb=0):
        length = int(self.headers.get("Content-Length", "0") or 0)
        want = length if limit is None else min(length, limit)
        chunks, got = [], 0
        while got < want:
            if rate_kb:
                time.sleep(64.0 / rate_kb)
            c = self.rfile.read(min(64 << 10 if rate_kb else 1 << 20, want - got))
            if not c:
                break
            if not self.state.args.no_bodies:
                chunks.append(c)
            got += len(c)
        self.body_length = got
        return b"".join(chunks)

    def record(self, body, note=""):
        idx = self.state.next_index()
        base = os.path.join(self.state.args.dir, "req-%04d" % idx)
        lines = ["%s %s" % (self.command, self.path), "X-Recorded-Mode: %s" % note,
                 "X-Recorded-Length: %d" % getattr(self, "body_length", len(body)),
                 "X-Recorded-TLS: %s" % ("yes" if isinstance(self.connection, ssl.SSLSocket) else "no")]
        lines += ["%s: %s" % (k, v) for k, v in self.headers.items()]
        if not self.state.args.no_bodies:
            with open(base + ".body", "wb") as f:
                f.write(body)
        else:
            body = b""
        with open(base + ".head.tmp", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(base + ".head.tmp", base + ".head")

    def send(self, status, body, ctype="text/xml; charset=utf-8", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def misbehave(self, mode, arg, body_read):
        """True when the answer was taken over by a misbehaviour."""
        if mode == "slow":
            time.sleep(arg or 10)
            return False
        if mode == "status500":
            self.send(500, b"<html><body>Internal Server Error</body></html>", "text/html")
            return True
        if mode == "malformed":
            self.send(200, b"<KivexService><UploadResponse><UploadStatus>succ")
            return True
        if mode == "empty":
            self.send(200, b"")
            return True
        if mode == "truncated":
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", "5000")
            self.end_headers()
            self.wfile.write(b"<KivexService><UploadResponse>")
            self.wfile.flush()
            self.close_hard()
            return True
        if mode == "trickle":
            # A few bytes now and then for ever: quick enough for any inactivity limit.
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            try:
                deadline = time.time() + 300
                while time.time() < deadline:
                    self.wfile.write(b"<a")
                    self.wfile.flush()
                    time.sleep(arg or 1)
            except OSError:
                pass
            self.close_connection = True
            return True
        if mode == "endless":
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"<a>" * 20000
            try:
                deadline = time.time() + 120
                while time.time() < deadline:
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
            return True
        return False

    def close_hard(self):
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        except OSError:
            pass
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # --- verbs ----------------------------------------------------------------------
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/_control/mode":
            q = urllib.parse.parse_qs(url.query)
            with self.state.lock:
                self.state.modes[q["path"][0]] = (q["mode"][0], int(q.get("arg", ["0"])[0]))
            return self.send(200, b"ok", "text/plain")
        mode, arg = self.state.mode_for(url.path)
        self.record(b"", mode)
        if self.misbehave(mode, arg, True):
            return
        if url.path == "/app/service/establishsession":
            return self.send(200, ("<KivexService><Session>%s</Session></KivexService>" % self.state.args.session).encode())
        with self.state.lock:
            content = self.state.files.get(url.path)
        if content is None:
            return self.send(404, b"<html>Not Found</html>", "text/html")
        return self.send(200, content, "application/octet-stream")

    def do_PUT(self):
        # Plain file uploads (curl -T) for comparisons: read, record, acknowledge.
        body = self.read_body()
        self.record(body, "put")
        return self.send(200, b"ok", "text/plain")

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/_control/put":
            q = urllib.parse.parse_qs(url.query)
            data = self.read_body()
            with self.state.lock:
                self.state.files[q["path"][0]] = data
            return self.send(200, b"ok", "text/plain")
        if url.path == "/_control/answer":
            q = urllib.parse.parse_qs(url.query)
            data = self.read_body()
            with self.state.lock:
                if data:
                    self.state.answers[q["path"][0]] = (int(q.get("status", ["200"])[0]),
                                                        q.get("type", ["text/xml; charset=utf-8"])[0], data)
                else:
                    self.state.answers.pop(q["path"][0], None)
            return self.send(200, b"ok", "text/plain")
        mode, arg = self.state.mode_for(url.path)
        if mode == "drop":
            body = self.read_body(int(self.headers.get("Content-Length", "0") or 0) // 2)
            self.record(body, mode)
            self.close_hard()
            return
        body = self.read_body(rate_kb=arg if mode == "slowread" else 0)
        self.record(body, mode)
        if self.misbehave(mode, arg, True):
            return
        answer = self.state.answer_for(url.path)
        if answer is not None:
            return self.send(answer[0], answer[2], answer[1])
        ctype = self.headers.get("Content-Type", "")
        if url.path.startswith("/app/service/login"):
            return self.logon(body)
        if url.path.startswith("/app/service/upload/"):
            return self.upload(body, ctype, url.path)
        if url.path == "/youtube/accounts/ClientLogin":
            return self.client_login(body)
        if url.path.startswith("/feeds/api/users/"):
            return self.video_upload(body, ctype, url.path)
        return self.send(404, b"<html>Not Found</html>", "text/html")

    # --- the web service ------------------------------------------------------------
    def logon(self, body):
        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
        user, password = form.get("username", [""])[0], form.get("password", [""])[0]
        ok = ((user == self.state.args.user and password == self.state.args.password) or
              # A public computer logs on without an account when the service allows it.
              (self.state.args.anonymous and user == "" and password == ""))
        if not ok:
            # A refused log-on has no answer to store.
            return self.send(403, b"")
        scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
        host = "127.0.0.1:%d" % self.server.server_address[1]
        answer = ('<?xml version="1.0" encoding="utf-8"?>\n<KivexService ver="1">'
                  "<UploadUrl>%s://%s/app/service/upload/lum</UploadUrl>"
                  "<UploadYouTubeUrl>%s://%s/app/service/upload/lum</UploadYouTubeUrl>"
                  "</KivexService>" % (scheme, host, scheme, host))
        return self.send(200, answer.encode())

    def upload(self, body, ctype, path):
        fields = multipart_fields(body, ctype)
        expected = hashlib.md5((HASH_PREFIX + self.state.args.session + HASH_SUFFIX).encode()).hexdigest()
        if fields is None or fields.get("sessionHash", b"").decode() != expected:
            return self.send(200, b"<KivexService><UploadResponse><UploadStatus>failure</UploadStatus>"
                                  b"</UploadResponse></KivexService>")
        with self.state.lock:
            self.state.uploads += 1
            n = self.state.uploads
        answer = ("<KivexService><UploadResponse><UploadStatus>success</UploadStatus>"
                  "<LumUrl>http://lumora.test/v/%d</LumUrl><InviteUrl>http://lumora.test/i/%d</InviteUrl>"
                  "</UploadResponse></KivexService>" % (n, n))
        return self.send(200, answer.encode())

    # --- the video site -------------------------------------------------------------
    def client_login(self, body):
        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
        if (form.get("Email", [""])[0] == self.state.args.user and
                form.get("Passwd", [""])[0] == self.state.args.password):
            return self.send(200, ("Auth=%s\nYouTubeUser=%s\n" % (AUTH_TOKEN, VIDEO_SITE_USER)).encode(),
                             "text/plain")
        return self.send(403, b"Error=BadAuthentication\n", "text/plain")

    def video_upload(self, body, ctype, path):
        if self.headers.get("Authorization", "") != "GoogleLogin auth=" + AUTH_TOKEN:
            return self.send(401, b"<errors><error><domain>yt:authentication</domain><code>InvalidToken</code>"
                                  b"<location type='header'>Authorization: GoogleLogin</location></error></errors>")
        answer = ("<?xml version='1.0' encoding='UTF-8'?><entry xmlns='http://www.w3.org/2005/Atom'>"
                  "<id>tag:youtube,2008:video:abc123</id>"
                  "<link rel='alternate' type='text/html' href='http://www.youtube.com/watch?v=abc123'/>"
                  "<link rel='self' type='application/atom+xml' href='http://gdata/x'/></entry>")
        return self.send(201, answer.encode(), "application/atom+xml")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    tls_context = None

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.tls_context is not None:
            sock.settimeout(10)
            try:
                first = sock.recv(1, socket.MSG_PEEK)
            except OSError:
                first = b""
            sock.settimeout(None)
            if first == b"\x16":  # a TLS handshake record
                sock = self.tls_context.wrap_socket(sock, server_side=True)
        return sock, addr

    def handle_error(self, request, client_address):
        # Clients that cancel or time out close mid-answer: that is expected here.
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user", default="anna")
    p.add_argument("--password", default="secret-pw")
    p.add_argument("--anonymous", action="store_true", help="accept a log-on without an account")
    p.add_argument("--session", default="S3551ON42")
    p.add_argument("--no-bodies", action="store_true")
    args = p.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.state = State(args)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.tls_context = ctx
    port_file = os.path.join(args.dir, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
