#!/usr/bin/python3
"""A stand-in for the Marrowick relay, for the tests.

It speaks WebSocket with the sans-I/O protocol of Python's `websockets` package, so
the program meets a peer that was not written with the same library as itself.
It listens on 127.0.0.1 (plain, or TLS with --cert/--key) at the path /relay and is
driven through its standard streams, one JSON object per line:

stdin, commands:
  {"cmd": "mode", "mode": M}    how the next connections are treated:
      "accept"       upgrade and serve (the default)
      "refuse401"    answer the upgrade with 401 Unauthorized
      "drop"         close the TCP connection before reading anything
      "accept_drop"  upgrade, then close the TCP connection at once
      "silent"       accept the TCP connection and never answer
      "bad_accept"   101 with a wrong Sec-WebSocket-Accept
      "subprotocol"  101 naming a subprotocol nobody asked for
  {"cmd": "on_open", "texts": [..]}  texts sent right after every later upgrade
  {"cmd": "send", "text": T [, "n": N]}    a text frame (to connection N, else the last)
  {"cmd": "send_many", "texts": [..] [, "n": N]}
  {"cmd": "send_binary", "hex": H [, "n": N]}
  {"cmd": "ping" [, "n": N]}               a WebSocket ping frame
  {"cmd": "close" [, "code": C] [, "n": N] [, "then": HOW]}
      a close frame, with status C or none. Without "then" the closing handshake
      runs as usual; HOW:
      "end"    end the TCP connection at once, without waiting for the client's
               close frame (over TLS without a close_notify)
      "reset"  reset the TCP connection at once
      "hold"   keep the connection open and ignore everything that comes
  {"cmd": "drop" [, "n": N]}               abort the TCP connection
  {"cmd": "reading", "on": B [, "n": N] [, "rate": R]}   stop (false) or go on (true)
      reading what the client sends; meanwhile it waits in the sockets and then holds
      the client back. With "rate", it reads at most R bytes a second from then on, as
      over a slow uplink: its receive buffer stays small, so the rest waits on the
      client's side; 0 or null reads as fast as it comes
  {"cmd": "quit"}

stdout, events (every one with "t", seconds on a monotonic clock):
  {"ev": "listening", "port": P}
  {"ev": "tcp", "n": N}                    a TCP connection arrived
  {"ev": "request", "n": N, "path": .., "headers": [[name, value], ..]}
  {"ev": "open", "n": N}
  {"ev": "frame", "n": N, "opcode": "text"|"binary"|"ping"|"pong"|"close", "text": .., "fin": B}
  {"ev": "closed", "n": N, "code": C|null}  the client's close frame
  {"ev": "eof", "n": N}                    the TCP connection ended
"""

import argparse
import asyncio
import fcntl
import http
import json
import socket
import ssl
import struct
import sys
import termios
import time

from websockets.server import ServerConnection
from websockets.frames import Frame, Opcode

# The receive buffer of a connection read at a fixed rate (the kernel doubles it).
SLOW_RECEIVE_BUFFER = 32 * 1024

OPCODES = {
    Opcode.TEXT: "text",
    Opcode.BINARY: "binary",
    Opcode.PING: "ping",
    Opcode.PONG: "pong",
    Opcode.CLOSE: "close",
    Opcode.CONT: "cont",
}


def unacked(sock):
    """Bytes the kernel still holds for the peer: not yet sent, or sent and not acknowledged."""
    try:
        return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]
    except (OSError, ValueError):  # closed already
        return 0


def emit(**event):
    event["t"] = time.monotonic()
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


class Relay:
    def __init__(self):
        self.mode = "accept"
        self.on_open = []
        self.next_n = 0
        self.conns = {}  # n -> (ServerConnection, writer)
        self.last = None
        self.held = set()  # connections that ignore what the client sends
        self.unread = {}  # n -> Event, set while connection n is read
        self.rates = {}  # n -> bytes a second connection n is read at
        self.tasks = set()

    def flush(self, n):
        conn, writer = self.conns.get(n, (None, None))
        if conn is None:
            return
        for chunk in conn.data_to_send():
            if chunk:
                writer.write(chunk)
            elif not writer.is_closing():
                try:
                    writer.write_eof()
                except (OSError, RuntimeError):
                    writer.close()

    async def handle(self, reader, writer):
        self.next_n += 1
        n = self.next_n
        emit(ev="tcp", n=n)
        mode = self.mode
        try:
            if mode == "drop":
                writer.transport.abort()
                emit(ev="eof", n=n)
                return
            if mode == "silent":
                while await reader.read(65536):
                    pass
                emit(ev="eof", n=n)
                return
            conn = ServerConnection(max_size=None)
            request = None
            while request is None:
                data = await reader.read(65536)
                if not data:
                    emit(ev="eof", n=n)
                    return
                conn.receive_data(data)
                for event in conn.events_received():
                    request = event
            emit(ev="request", n=n, path=request.path,
                 headers=[[k, v] for k, v in request.headers.raw_items()])
            if mode == "refuse401":
                response = conn.reject(http.HTTPStatus.UNAUTHORIZED, "Unauthorized\n")
            else:
                response = conn.accept(request)
                if mode == "bad_accept":
                    del response.headers["Sec-WebSocket-Accept"]
                    response.headers["Sec-WebSocket-Accept"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAA="
                elif mode == "subprotocol":
                    response.headers["Sec-WebSocket-Protocol"] = "chat"
            conn.send_response(response)
            self.conns[n] = (conn, writer)
            self.flush(n)
            await writer.drain()
            if mode == "accept_drop":
                writer.transport.abort()
                emit(ev="eof", n=n)
                return
            if response.status_code == 101 and mode == "accept":
                emit(ev="open", n=n)
                self.last = n
                for text in self.on_open:
                    conn.send_text(text.encode())
                self.flush(n)
            self.unread[n] = asyncio.Event()
            self.unread[n].set()
            while True:
                await self.unread[n].wait()
                rate = self.rates.get(n)
                if rate:
                    data = await reader.read(max(1, rate // 20))
                    await asyncio.sleep(len(data) / rate)
                else:
                    data = await reader.read(65536)
                if n in self.held:
                    if not data:
                        emit(ev="eof", n=n)
                        return
                    continue
                if not data:
                    conn.receive_eof()
                    self.report(n, conn)
                    emit(ev="eof", n=n)
                    return
                conn.receive_data(data)
                self.report(n, conn)
                self.flush(n)
                await writer.drain()
        except (ConnectionError, OSError):
            emit(ev="eof", n=n)
        finally:
            self.conns.pop(n, None)
            self.unread.pop(n, None)
            self.rates.pop(n, None)
            if not writer.is_closing():
                writer.close()

    def report(self, n, conn):
        for event in conn.events_received():
            if not isinstance(event, Frame):
                continue
            opcode = OPCODES.get(event.opcode, str(event.opcode))
            if event.opcode == Opcode.CLOSE:
                code = conn.close_rcvd.code if conn.close_rcvd else None
                emit(ev="closed", n=n, code=None if code == 1005 else code)
                continue
            text = event.data.decode("utf-8", "replace") if event.opcode == Opcode.TEXT else event.data.hex()
            emit(ev="frame", n=n, opcode=opcode, text=text, fin=event.fin)

    async def close_then(self, n, conn, writer, how):
        """The close frame is queued on `conn`: write it, then end as `how` says."""
        for chunk in conn.data_to_send():
            if chunk:
                writer.write(chunk)
        if how == "hold":
            self.held.add(n)
            emit(ev="done", cmd="close")
            return
        # Everything written must have left for the kernel before the socket goes.
        transport = writer.transport
        inner = getattr(getattr(transport, "_ssl_protocol", None), "_transport", None)
        for _ in range(1000):
            if transport.get_write_buffer_size() == 0 and (inner is None or inner.get_write_buffer_size() == 0):
                break
            await asyncio.sleep(0.002)
        # And have reached the peer: ending the socket drops what the kernel has not sent
        # yet, which a loaded machine can leave queued for a while.
        sock = writer.get_extra_info("socket")
        for _ in range(1000):
            if unacked(sock) == 0:
                break
            await asyncio.sleep(0.002)
        try:
            if how == "reset":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                sock.shutdown(socket.SHUT_WR)
        except (OSError, ValueError):
            pass
        self.held.add(n)  # nothing more is read or answered
        transport.abort()
        emit(ev="done", cmd="close")

    def target(self, cmd):
        n = cmd.get("n", self.last)
        return n if n in self.conns else None

    def command(self, cmd):
        kind = cmd.get("cmd")
        if kind == "mode":
            self.mode = cmd["mode"]
        elif kind == "on_open":
            self.on_open = list(cmd.get("texts", []))
        elif kind == "reading":
            n = self.target(cmd)
            if n is None or n not in self.unread:
                emit(ev="no_connection", cmd=kind)
                return
            if "rate" in cmd:
                self.rates[n] = cmd["rate"] or None
                if self.rates[n]:
                    # A fixed size also ends the kernel's growing of the buffer.
                    sock = self.conns[n][1].get_extra_info("socket")
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SLOW_RECEIVE_BUFFER)
            if cmd.get("on", True):
                self.unread[n].set()
            else:
                self.unread[n].clear()
        elif kind in ("send", "send_many", "send_binary", "ping", "close", "drop"):
            n = self.target(cmd)
            if n is None:
                emit(ev="no_connection", cmd=kind)
                return
            conn, writer = self.conns[n]
            try:
                if kind == "send":
                    conn.send_text(cmd["text"].encode())
                elif kind == "send_many":
                    for text in cmd["texts"]:
                        conn.send_text(text.encode())
                elif kind == "send_binary":
                    conn.send_binary(bytes.fromhex(cmd.get("hex", "")))
                elif kind == "ping":
                    conn.send_ping(b"hi")
                elif kind == "close":
                    if "code" in cmd and cmd["code"] is not None:
                        conn.send_close(int(cmd["code"]), cmd.get("reason", ""))
                    else:
                        conn.send_close()
                    how = cmd.get("then")
                    if how:
                        task = asyncio.get_running_loop().create_task(self.close_then(n, conn, writer, how))
                        self.tasks.add(task)
                        task.add_done_callback(self.tasks.discard)
                        return
                elif kind == "drop":
                    writer.transport.abort()
                    return
            except Exception as exc:  # a connection already closing
                emit(ev="command_failed", cmd=kind, error=str(exc))
                return
            self.flush(n)
        emit(ev="done", cmd=kind)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    relay = Relay()
    server = await asyncio.start_server(relay.handle, "127.0.0.1", args.port, ssl=context)
    emit(ev="listening", port=server.sockets[0].getsockname()[1])

    loop = asyncio.get_running_loop()
    # Lines of a test can hold texts of many megabytes (the default limit is 64 KiB).
    stdin = asyncio.StreamReader(limit=1 << 30)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stdin), sys.stdin)
    while True:
        line = await stdin.readline()
        if not line:
            break  # the test has gone: end with it
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        if cmd.get("cmd") == "quit":
            break
        relay.command(cmd)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
