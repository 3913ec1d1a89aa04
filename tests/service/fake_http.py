#!/usr/bin/python3
"""A scriptable stand-in for the service's HTTP(S) endpoints, for tests.

Listens on 127.0.0.1 (a free port), over TLS when --cert and --key are given, and
prints one JSON line {"port": N} on stdout once it accepts connections. It is then
driven by JSON lines on stdin, each answered by one JSON line on stdout:

  {"op": "respond", "path": "/api/pair", "status": 200, "body": "{...}"}
      Answer every later request for this path (any method, query ignored) with this
      status and body text. Optional: "headers" {name: value}, "content_type" (default
      "application/json"; null sends none), "close": true to drop the connection
      without answering.  -> {"ok": true}
  {"op": "requests"}
      -> {"ok": true, "requests": [{"method", "path", "headers": [[name, value], ...],
                                    "body"}, ...]} in arrival order.
  {"op": "clear"}    forget the recorded requests and the scripted answers.
  {"op": "quit"}     stop.

A path without a scripted answer gets 404 {"error": "nothing scripted for <path>"}.
The server stops when stdin closes, so a test that dies leaves nothing running.
Standard library only.
"""

import argparse
import http.server
import json
import socketserver
import ssl
import sys
import threading

_lock = threading.Lock()
_requests = []
_answers = {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # keep the test output clean
        pass

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        path = self.path.split("?", 1)[0]
        with _lock:
            _requests.append({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            })
            answer = _answers.get(path)
        if answer is None:
            answer = {"status": 404,
                      "body": json.dumps({"error": "nothing scripted for " + path})}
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
        self.wfile.write(data)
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
