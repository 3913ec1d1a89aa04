#!/usr/bin/python3
"""The whole service on one loopback port, for the end-to-end test.

The program takes one server address for both its HTTP requests and its relay
connection, so this front listens on one port of 127.0.0.1 and passes every
connection on, byte for byte, by the path of its first request:

  /relay (any query)  -> the relay fake (tests/support/fake_relay.py) at --relay PORT
  anything else       -> the HTTP fake (tests/support/fake_http.py) at --http PORT

The two fakes are started and driven by the test as usual; this front only joins
them. It prints {"port": N} on stdout once it accepts connections, and one line
{"route": "relay"|"http", "path": P} for every connection it passes on. It stops
when stdin closes, so a test that dies leaves nothing running. Standard library only.
"""

import argparse
import asyncio
import json
import sys

HEAD_LIMIT = 64 * 1024
HEAD_TIMEOUT = 10.0


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        try:
            if writer.can_write_eof():
                writer.write_eof()
        except (OSError, RuntimeError):
            writer.close()


def request_path(head):
    """The path of the request line, without its query; None when it is not one."""
    line = head.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/"):
        return None
    return parts[1].split("?", 1)[0]


class Front:
    def __init__(self, relay_port, http_port):
        self.relay_port = relay_port
        self.http_port = http_port

    async def handle(self, reader, writer):
        upstream = None
        try:
            head = b""
            try:
                while b"\r\n\r\n" not in head and len(head) < HEAD_LIMIT:
                    data = await asyncio.wait_for(reader.read(65536), HEAD_TIMEOUT)
                    if not data:
                        return
                    head += data
            except asyncio.TimeoutError:
                return
            path = request_path(head)
            if path is None:
                return
            route = "relay" if path == "/relay" else "http"
            emit({"route": route, "path": path})
            port = self.relay_port if route == "relay" else self.http_port
            up_reader, upstream = await asyncio.open_connection("127.0.0.1", port)
            upstream.write(head)
            await upstream.drain()
            await asyncio.gather(pipe(reader, upstream), pipe(up_reader, writer))
        except (ConnectionError, OSError):
            pass
        finally:
            for w in (upstream, writer):
                if w is not None and not w.is_closing():
                    w.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--relay", type=int, required=True)
    parser.add_argument("--http", type=int, required=True)
    args = parser.parse_args()

    front = Front(args.relay, args.http)
    server = await asyncio.start_server(front.handle, "127.0.0.1", 0)
    emit({"port": server.sockets[0].getsockname()[1]})

    loop = asyncio.get_running_loop()
    stdin = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stdin), sys.stdin)
    while await stdin.readline():
        pass  # nothing to drive: the front lives as long as the test holds stdin
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
