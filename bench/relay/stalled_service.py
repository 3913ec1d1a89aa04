#!/usr/bin/python3
"""The real program against a service that asks for many screenshots and then stops
reading its socket: how far the program's memory rises, whether it keeps running, when
it gives the connection up and connects again, and, after a shorter stall, whether
every request is answered once the service reads again.

    scripts/with-desktop /usr/bin/python3 bench/relay/stalled_service.py PROGRAM
        [--requests N] [--stall SECONDS] [--resume-requests N] [--resume-stall SECONDS]
        [--size WxH]

Needs the test desktop (its session bus and keyring). The screenshots come from a bare
Xvfb of its own at --size (default 1280x800) showing a photo-like picture, so that each
answer weighs what a real screen's does. Two runs:
  1. --requests (20000) screenshot requests, then nothing read for --stall (120) s;
  2. --resume-requests (2000) requests, nothing read for --resume-stall (20) s, then the
     service reads again and counts the answers.
Prints the figures; exits with 1 when the program ended, or run 2 lost or doubled an
answer.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from websockets.frames import Opcode
from websockets.server import ServerConnection

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "hardening"))
import program_fault_test  # noqa: E402  (the program started as the fault tests start it)

TOKEN, SCHEMA = program_fault_test.TOKEN, program_fault_test.SCHEMA


class Peer:
    """One accepted relay connection, read only when asked to."""

    def __init__(self, sock):
        self.sock = sock
        self.conn = ServerConnection(max_size=None)
        self.results = {}  # id -> count
        self.texts = 0
        self.opened = time.monotonic()
        self.ended = None
        self.lock = threading.Lock()
        self.reading = threading.Event()
        self.reading.set()
        request = None
        while request is None:
            data = sock.recv(65536)
            if not data:
                raise ConnectionError("closed before the upgrade")
            self.conn.receive_data(data)
            for event in self.conn.events_received():
                request = event
        if request.path != "/relay" or request.headers.get("Upgrade", "").lower() != "websocket":
            sock.close()  # the pages' own requests to the service
            raise ConnectionError("not the relay")
        self.conn.send_response(self.conn.accept(request))
        self.flush()
        threading.Thread(target=self.read, daemon=True).start()

    def flush(self):
        with self.lock:
            chunks = self.conn.data_to_send()
        for chunk in chunks:
            if chunk:
                self.sock.sendall(chunk)

    def send(self, texts):
        with self.lock:
            for text in texts:
                self.conn.send_text(text.encode())
        try:
            self.flush()
        except OSError:
            pass  # the program gave the connection up

    def read(self):
        try:
            while True:
                self.reading.wait()
                data = self.sock.recv(1 << 20)
                if not data:
                    break
                with self.lock:
                    self.conn.receive_data(data)
                    for frame in self.conn.events_received():
                        if frame.opcode != Opcode.TEXT:
                            continue
                        self.texts += 1
                        msg = json.loads(frame.data)
                        if msg.get("t") == "result":
                            self.results[msg["id"]] = self.results.get(msg["id"], 0) + 1
        except OSError:
            pass
        self.ended = time.monotonic()

    def answered(self, prefix):
        with self.lock:
            return {k: v for k, v in self.results.items() if k.startswith(prefix)}


class Service:
    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.peers = []
        self.arrived = threading.Condition()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
                peer = Peer(sock)
            except OSError:
                continue
            with self.arrived:
                self.peers.append(peer)
                self.arrived.notify_all()

    def next_peer(self, count, timeout):
        with self.arrived:
            self.arrived.wait_for(lambda: len(self.peers) >= count, timeout)
            return self.peers[count - 1] if len(self.peers) >= count else None


def screenshot(rid):
    return json.dumps({"t": "do", "id": rid, "action": {"type": "screenshot"}})


def start_screen(size, work):
    """A bare Xvfb of `size` showing a photo-like picture; returns (display, pids)."""
    num = next(n for n in range(150, 200)
               if not os.path.exists("/tmp/.X%d-lock" % n) and not os.path.exists("/tmp/.X11-unix/X%d" % n))
    display = ":%d" % num
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", size + "x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, DISPLAY=display)
    for _ in range(100):
        if subprocess.run(["xdpyinfo"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            break
        time.sleep(0.05)
    picture = os.path.join(work, "screen.png")
    subprocess.run(["convert", "-size", size, "-seed", "7", "plasma:fractal", "-blur", "0x1", picture], check=True)
    shown = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "bench", "screenshot", "show-image.py"), picture],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if "shown" not in shown.stdout.readline():
        raise SystemExit("the picture was not shown")
    return display, [shown, xvfb]


def open_session(service, count):
    peer = service.next_peer(count, 60)
    if peer is None:
        raise SystemExit("the program did not connect")
    peer.send([json.dumps({"t": "switches", "switches": {"see": True, "help": True, "record": False}}),
               json.dumps({"t": "session", "session": "bench", "mode": "observe"})])
    peer.send([screenshot("warm")])
    end = time.monotonic() + 60
    while not peer.answered("warm") and time.monotonic() < end:
        time.sleep(0.05)
    if not peer.answered("warm"):
        raise SystemExit("no answer to the first screenshot")
    return peer


def settle(program):
    last = program.rss_kb()
    for _ in range(20):
        time.sleep(0.5)
        now = program.rss_kb()
        if abs(now - last) < 1024:
            return now
        last = now
    return last


def stalled_run(program, service, requests, stall):
    peer = open_session(service, 1)
    base = settle(program)
    peer.reading.clear()
    sender = threading.Thread(target=peer.send, args=([screenshot("s%d" % i) for i in range(requests)],), daemon=True)
    t0 = time.monotonic()
    sender.start()
    peak, at60, samples = base, None, []
    while time.monotonic() - t0 < stall and program.alive():
        time.sleep(0.5)
        now = program.rss_kb()
        peak = max(peak, now)
        samples.append((time.monotonic() - t0, now))
        if at60 is None and time.monotonic() - t0 >= 60:
            at60 = now
    alive = program.alive()
    end_rss = program.rss_kb()
    reconnected = len(service.peers) > 1
    gave_up = service.peers[1].opened - t0 if reconnected else None
    answered = len(peer.answered("s"))  # nothing was read: none should have been counted
    print("run 1: %d screenshot requests, nothing read for %d s" % (requests, stall))
    print("  program RSS: %d MB before, peak %d MB (+%d MB), %s at 60 s, %d MB at the end"
          % (base // 1024, peak // 1024, (peak - base) // 1024,
             "%d MB" % (at60 // 1024) if at60 else "-", end_rss // 1024))
    print("  still running: %s; connection given up and made again after %s"
          % ("yes" if alive else "NO", "%.1f s" % gave_up if gave_up is not None else "-- (not within the run)"))
    print("  answers counted while not reading: %d" % answered)
    print("  connections (opened, ended; s from the requests): " + ", ".join(
        "(%.1f, %s)" % (p.opened - t0, "%.1f" % (p.ended - t0) if p.ended else "-") for p in service.peers))
    step = max(1, len(samples) // 12)
    print("  RSS over time (s: MB): " + ", ".join("%d: %d" % (t, kb // 1024) for t, kb in samples[::step]))
    peer.reading.set()
    return alive, peak - base


def resumed_run(program, service, requests, stall):
    count = len(service.peers) + 1
    if service.peers:
        # A fresh connection, so that the first run's answers cannot mix in.
        for p in service.peers:
            try:
                p.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
    peer = open_session(service, count)
    base = settle(program)
    peer.reading.clear()
    ids = ["r%d" % i for i in range(requests)]
    sender = threading.Thread(target=peer.send, args=([screenshot(i) for i in ids],), daemon=True)
    t0 = time.monotonic()
    sender.start()
    peak = base
    while time.monotonic() - t0 < stall:
        time.sleep(0.5)
        peak = max(peak, program.rss_kb())
    peer.reading.set()
    t1 = time.monotonic()
    last_change, seen = t1, 0
    while time.monotonic() - last_change < 30 and len(service.peers) == count:
        time.sleep(0.5)
        peak = max(peak, program.rss_kb())
        n = len(peer.answered("r"))
        if n != seen:
            seen, last_change = n, time.monotonic()
        if n == requests:
            break
    got = peer.answered("r")
    doubled = [k for k, v in got.items() if v != 1]
    print("run 2: %d screenshot requests, nothing read for %d s, then read again" % (requests, stall))
    print("  answered %d of %d (%d more than once) %.1f s after reading resumed; same connection: %s"
          % (len(got), requests, len(doubled), time.monotonic() - t1, "yes" if len(service.peers) == count else "NO"))
    print("  program RSS: %d MB before, peak %d MB (+%d MB)" % (base // 1024, peak // 1024, (peak - base) // 1024))
    return len(got) == requests and not doubled and program.alive()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--stall", type=int, default=120)
    parser.add_argument("--resume-requests", type=int, default=2000)
    parser.add_argument("--resume-stall", type=int, default=20)
    parser.add_argument("--size", default="1280x800")
    args = parser.parse_args()
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        raise SystemExit("run it inside scripts/with-desktop")
    stored = subprocess.run(["secret-tool", "store", "--label=Marrowick Connect device token", *SCHEMA],
                            input=TOKEN, text=True, capture_output=True)
    if stored.returncode != 0:
        raise SystemExit("cannot store the token: " + stored.stderr.strip())
    work = tempfile.mkdtemp(prefix="mc-stall-")
    children, program = [], None
    ok = False
    try:
        display, children = start_screen(args.size, work)
        service = Service()
        program_fault_test.PROGRAM = args.program
        os.environ["DISPLAY"] = display
        program = program_fault_test.Program(service.port, work)
        print("screen %s, load average %s" % (args.size, open("/proc/loadavg").read().split()[:3]))
        alive, _ = stalled_run(program, service, args.requests, args.stall)
        ok = alive
        if alive and args.resume_requests:
            ok = resumed_run(program, service, args.resume_requests, args.resume_stall) and ok
        print("load average after %s" % open("/proc/loadavg").read().split()[:3])
    finally:
        if program:
            program.stop()
            lines = [l for l in program.output().decode("utf-8", "replace").splitlines() if l.startswith("relay:")]
            if lines:
                print("program's relay lines: " + " | ".join(lines[-5:]))
        for child in children:
            child.terminate()
            child.wait()
        subprocess.run(["secret-tool", "clear", *SCHEMA])
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
