#!/usr/bin/python3
"""A scriptable stand-in for the service's HTTP(S) endpoints, for tests.

Listens on 127.0.0.1 (a free port), over TLS when --cert and --key are given, and
prints one JSON line {"port": N} on stdout once it accepts connections. It is then
driven by JSON lines on stdin, each answered by one JSON line on stdout:

  {"op": "respond", "path": "/api/pair", "status": 200, "body": "{...}"}
      Answer every later request for this path (any method, query ignored) with this
      status and body text. Optional: "headers" {name: value}, "content_type" (default
      "application/json"; null sends none), "close": true to drop the connection
      without answering. A slow link, each side in "chunk" bytes with "pause" seconds
      before each chunk: "read": {"chunk", "pause"} for the request body, "write":
      {"chunk", "pause"} for the answer body; with "stall_after": N in either, that side
      stops after N body bytes and the connection is held open for "hold" seconds
      (default 10).  -> {"ok": true}
  {"op": "requests"}
      -> {"ok": true, "requests": [{"method", "path", "headers": [[name, value], ...],
                                    "body", "body_length", "body_sha256",
                                    "body_seconds"}, ...]} in arrival order; "body" is
         null when it is longer than 1 MiB (or was not read whole), "body_seconds" the
         time from the end of the request's header to its last body byte.
  {"op": "clear"}    forget the recorded requests and the scripted answers.
  {"op": "quit"}     stop.

A path without a scripted answer gets 404 {"error": "nothing scripted for <path>"}.
The server stops when stdin closes, so a test that dies leaves nothing running.
Standard library only.
"""

import argparse
import hashlib
import http.server
import json
import socket
import socketserver
import ssl
import sys
import threading
import time

BODY_KEPT = 1 << 20
_lock = threading.Lock()
_requests = []
_answers = {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # keep the test output clean
        pass

    def _hold(self, side):
        time.sleep(float(side.get("hold", 10)))

    def _read_body(self, length, side):
        """The request body as the scripted link allows it: (sha256, bytes read, the
        body when it is kept, whether it was read whole)."""
        chunk = int(side.get("chunk") or length or 1)
        pause = float(side.get("pause", 0))
        stall = side.get("stall_after")
        if pause:
            # A slow link, not a slow reader: with the kernel's usual buffer the client
            # would see megabytes taken at once and then nothing for a long time.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, max(chunk, 4096))
        digest = hashlib.sha256()
        kept = [] if length <= BODY_KEPT else None
        got = 0
        while got < length:
            if stall is not None and got >= stall:
                break
            if pause:
                time.sleep(pause)
            want = min(chunk, length - got)
            if stall is not None:
                want = min(want, stall - got)
            data = self.rfile.read(want)
            if not data:
                break
            # Hashed as it comes, so the answer is not held up by a long body.
            digest.update(data)
            if kept is not None:
                kept.append(data)
            got += len(data)
        body = b"".join(kept) if kept is not None and got == length else None
        return digest.hexdigest(), got, body, got == length

    def _write_body(self, data, side):
        chunk = int(side.get("chunk") or len(data) or 1)
        pause = float(side.get("pause", 0))
        stall = side.get("stall_after")
        sent = 0
        while sent < len(data):
            if stall is not None and sent >= stall:
                self._hold(side)
                return
            if pause:
                time.sleep(pause)
            end = min(sent + chunk, len(data))
            if stall is not None:
                end = min(end, stall)
            self.wfile.write(data[sent:end])
            sent = end

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        path = self.path.split("?", 1)[0]
        with _lock:
            answer = _answers.get(path)
        if answer is None:
            answer = {"status": 404,
                      "body": json.dumps({"error": "nothing scripted for " + path})}
        reading = answer.get("read") or {}
        began = time.monotonic()
        digest, got, body, whole = self._read_body(length, reading)
        with _lock:
            _requests.append({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace") if body is not None else None,
                "body_length": got,
                "body_sha256": digest,
                "body_seconds": time.monotonic() - began,
            })
        if not whole:
            self._hold(reading)
            self.close_connection = True
            return
        if answer.get("close"):
            self.close_connection = True
            return
        data = answer.get("body", "").encode("utf-8")
        self.send_response(int(answer.get("status", 200)))
        content_type = answer.get("content_type", "application/json")
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        for name, value in (answer.get("headers") or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self._write_body(data, answer.get("write") or {})
        self.close_connection = True

    do_GET = _handle
    do_POST = _handle
    do_PUT = _handle
    do_DELETE = _handle


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls = None  # an ssl.SSLContext for https

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the connection's own thread, so a client that
        # refuses the certificate (or never speaks) holds up nobody else.
        if self.tls is not None:
            request.settimeout(10)
            request = self.tls.wrap_socket(request, server_side=True)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped connections are part of the tests


def reply(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(args.cert, args.key)
        server.tls = ctx
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    reply({"port": server.server_address[1]})

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
            op = cmd.get("op")
            if op == "respond":
                with _lock:
                    _answers[cmd["path"]] = cmd
                reply({"ok": True})
            elif op == "requests":
                with _lock:
                    reply({"ok": True, "requests": list(_requests)})
            elif op == "clear":
                with _lock:
                    _requests.clear()
                    _answers.clear()
                reply({"ok": True})
            elif op == "quit":
                reply({"ok": True})
                break
            else:
                reply({"ok": False, "error": "unknown op"})
        except Exception as e:  # a bad line must not stop the server
            reply({"ok": False, "error": str(e)})
    server.shutdown()


if __name__ == "__main__":
    main()
