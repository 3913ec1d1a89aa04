#!/usr/bin/python3
"""Once a session has ended, nothing more of the desktop reaches the service, and a
session the person stopped stays stopped, on the real program against the fake relay.

- 300 screenshots, then the service's "end", the person's Stop in the indicator or
  "see" turned off: right after the first refusal a window in the screen's corner
  changes colour, and no screenshot answered ok shows the new colour.
- The person stops a session while a "type" waits behind other requests, and the
  service then sends that session again (it did so before it read the stop): nothing
  is typed into the focused window, the type is not ok, the indicator stays hidden
  and no recording frame comes. A session with a new id works as before.

    stop_final_test.py PROGRAM      (needs the test desktop: scripts/with-desktop)
"""
import base64
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(os.path.dirname(HERE), "support")
sys.path.insert(0, SUPPORT)
from desktop_harness import (Failure, KeyCounter, Relay, check, click_indicator_stop,  # noqa: E402
                             geometry, paired_program_argument, start_paired, stop_program,
                             visible_window, wait_for)

INDICATOR = "Marrowick is active"
SEE_TEXT = "Turned off on this computer (see)"
SCREENSHOTS = 300
# The painted corner, in screen pixels: clear of the program's windows, which open
# centred (main) and at the bottom right (indicator). Its first row is sampled.
CORNER = (0, 0, 320, 60)
BEFORE = (20, 40, 200)
AFTER = (250, 30, 160)
# What fills the connection's bound on open requests (32 screenshots' worth), so that
# a request behind them waits unstarted until they end.
WAITS = 32 * 128
WAIT_MS = 7000


class Painter:
    def __init__(self):
        x, y, w, h = CORNER
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "painter.py"),
                                      str(x), str(y), str(w), str(h)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.said = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.expect("ready")

    def _read(self):
        for line in self.proc.stdout:
            self.said.put(line.strip())

    def expect(self, word):
        try:
            got = self.said.get(timeout=15)
        except queue.Empty:
            raise Failure("the painter did not say " + word)
        check(got == word, "the painter said %r, not %r" % (got, word))

    def paint(self, rgb):
        """Asks for the colour without waiting (expect("painted") waits)."""
        self.proc.stdin.write("%d %d %d\n" % rgb)
        self.proc.stdin.flush()

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def first_row(png):
    """The first row of an 8-bit RGBA PNG as (r, g, b) tuples: only its own filter
    applies, the row above counting as zeros."""
    width = int.from_bytes(png[16:20], "big")
    pos, idat = 8, b""
    while pos + 8 <= len(png):
        length = int.from_bytes(png[pos:pos + 4], "big")
        if png[pos + 4:pos + 8] == b"IDAT":
            idat += png[pos + 8:pos + 8 + length]
        pos += 12 + length
    raw = zlib.decompressobj().decompress(idat, 1 + width * 4)
    kind, row = raw[0], bytearray(raw[1:1 + width * 4])
    for i in range(4, len(row)):
        left = row[i - 4]
        if kind in (1, 4):  # Sub; Paeth with nothing above is Sub
            row[i] = (row[i] + left) & 0xFF
        elif kind == 3:  # Average with nothing above
            row[i] = (row[i] + left // 2) & 0xFF
    return [tuple(row[i:i + 3]) for i in range(0, len(row), 4)], width


def corner_colour(result):
    """BEFORE, AFTER or None (anything else) for the painted corner of a screenshot."""
    png = base64.b64decode(result["data"]["png"])
    row, width = first_row(png)
    scale = width / 1920.0
    x0, _, w, _ = CORNER
    samples = [row[int((x0 + x) * scale)] for x in range(10, w - 10, 20)]
    for rgb in (BEFORE, AFTER):
        if all(max(abs(a - b) for a, b in zip(s, rgb)) <= 8 for s in samples):
            return rgb
    return None


class Service:
    """The fake relay, with every result and recording frame kept as it arrives."""

    def __init__(self, relay):
        self.relay = relay
        self.results = {}  # id -> (time, message)
        self.recordings = []  # times

    def pump(self, seconds):
        """Takes what arrives for up to `seconds`; the results that came, in order."""
        came, end = [], time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return came
            try:
                e = self.relay.events.get(timeout=left)
            except queue.Empty:
                return came
            if e.get("ev") != "frame" or e.get("opcode") != "text":
                self.relay.seen.append(e)
                continue
            try:
                m = json.loads(e["text"])
            except ValueError:
                continue
            if m.get("t") == "result":
                self.results[m.get("id")] = (e["t"], m)
                came.append(m)
            elif m.get("t") == "recording":
                self.recordings.append(e["t"])
            else:
                self.relay.seen.append(e)

    def answered(self, ids, seconds):
        end = time.monotonic() + seconds
        while not all(i in self.results for i in ids) and time.monotonic() < end:
            self.pump(0.1)
        return all(i in self.results for i in ids)

    def message(self, t, seconds, what):
        """The next message of type `t` (results and frames are kept on the way)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.pump(0.05)
            for e in list(self.relay.seen):
                if e.get("ev") == "frame" and e.get("opcode") == "text":
                    m = json.loads(e["text"])
                    if m.get("t") == t:
                        self.relay.seen.remove(e)
                        return m
        raise Failure("timed out waiting for " + what)

    def send(self, msg):
        self.relay.send(msg)

    def do(self, rid, action):
        return json.dumps({"t": "do", "id": rid, "action": action})


def press_stop(service):
    ind = visible_window(INDICATOR)
    check(ind, "the indicator is not shown")
    click_indicator_stop(*geometry(ind))
    return service.message("stop", 15, "the stop message")


def begin(service, sid, mode, kind="agent"):
    service.send({"t": "session", "session": sid, "mode": mode, "kind": kind})
    wait_for(lambda: visible_window(INDICATOR), 30, "the indicator of " + sid)


def pictures_after_the_end(service, painter, name, end_it, refusal):
    """One round of screenshots ended by `end_it`; returns (ok, refused, after the paint)."""
    service.send({"t": "switches", "switches": {"see": True, "help": True, "record": False}})
    painter.paint(BEFORE)
    painter.expect("painted")
    sid = "pic-" + name
    begin(service, sid, "observe")
    ids = ["%s-%d" % (name, i) for i in range(SCREENSHOTS)]
    service.relay.write({"cmd": "send_many", "texts": [service.do(r, {"type": "screenshot"}) for r in ids]})
    # The end comes while screenshots are answered steadily.
    check(service.answered(ids[:10], 30), "%s: the first screenshots were not answered" % name)
    end_it(service, sid)
    painted = None
    end = time.monotonic() + 90
    while not all(i in service.results for i in ids) and time.monotonic() < end:
        if painted is None and any(service.results[i][1].get("ok") is False for i in ids if i in service.results):
            painter.paint(AFTER)
            painted = time.monotonic()
        service.pump(0.01)
    check(all(i in service.results for i in ids), "%s: screenshots left unanswered" % name)
    check(painted is not None, "%s: no screenshot was refused" % name)
    painter.expect("painted")
    ok = [service.results[i][1] for i in ids if service.results[i][1].get("ok") is True]
    refused = [service.results[i][1] for i in ids if service.results[i][1].get("ok") is not True]
    texts = {m.get("error") for m in refused}
    check(texts == {refusal}, "%s: refused with %r" % (name, texts))
    colours = [corner_colour(m) for m in ok]
    check(None not in colours, "%s: the painted corner is not what a screenshot shows" % name)
    late = colours.count(AFTER)

    # The painted colour does show in a screenshot taken now.
    service.send({"t": "switches", "switches": {"see": True, "help": True, "record": False}})
    begin(service, sid + "-check", "observe")
    service.relay.write({"cmd": "send", "text": service.do(name + "-check", {"type": "screenshot"})})
    check(service.answered([name + "-check"], 20), "%s: the check screenshot was not answered" % name)
    check(corner_colour(service.results[name + "-check"][1]) == AFTER,
          "%s: a screenshot does not show the painted colour" % name)
    service.send({"t": "end", "session": sid + "-check"})
    return len(ok), len(refused), late


def the_end(service, sid):
    service.send({"t": "end", "session": sid})


def the_persons_stop(service, sid):
    press_stop(service)


def see_off(service, sid):
    service.send({"t": "switches", "switches": {"see": False, "help": True, "record": False}})


PICTURE_CASES = [
    ("end", the_end, "No session"),
    ("stop", the_persons_stop, "No session"),
    ("see-off", see_off, SEE_TEXT),
]


def stopped_session_comes_back(service, keys, name, kind):
    """The person stops a session while a type waits; the service sends the session
    again. Returns what the type, and one asked for afterwards, answered."""
    sid = "back-" + name
    begin(service, sid, "drive", kind)
    keys.focus()
    base = keys.settled_length()
    held = name + "-held"
    waits = [service.do("%s-w%d" % (name, i), {"type": "wait", "ms": WAIT_MS}) for i in range(WAITS)]
    sent = time.monotonic()
    for i in range(0, WAITS, 512):
        service.relay.write({"cmd": "send_many", "texts": waits[i:i + 512]})
    service.relay.write({"cmd": "send", "text": service.do(held, {"type": "type", "text": "held"})})
    service.pump(0.5)
    stop = press_stop(service)
    check(stop.get("session") == sid, "%s: the stop named %r" % (name, stop.get("session")))
    stopped_at = time.monotonic()
    service.send({"t": "session", "session": sid, "mode": "drive", "kind": kind, "agent": "Ada"})
    after = name + "-after"
    service.relay.write({"cmd": "send", "text": service.do(after, {"type": "type", "text": "after"})})
    keys.focus()
    check(time.monotonic() - sent < WAIT_MS / 1000.0 - 1.5, "%s: too slow to stop before the waits end" % name)
    shown = []
    end = time.monotonic() + WAIT_MS / 1000.0 + 20
    while not service.answered([held, after], 0.2) and time.monotonic() < end:
        if visible_window(INDICATOR):
            shown.append(time.monotonic())
    check(service.answered([held, after], 0), "%s: the types were not answered" % name)
    typed = keys.settled_length() - base
    service.pump(max(0.0, stopped_at + 5.0 - time.monotonic()))
    frames = [t for t in service.recordings if t > stopped_at + 2.5]
    return service.results[held][1], service.results[after][1], typed, bool(shown), len(frames)


REVIVAL_CASES = [
    # name, the session's kind: a requested one records every 2 s
    ("agent", "agent"),
    ("request", "request"),
]


def run(program, home, relay, started):
    """The whole test; what it starts goes on `started` to be stopped afterwards."""
    server = "http://127.0.0.1:%d" % relay.port
    prog = start_paired(program, home, server, "tok-stop-final", subprocess.DEVNULL)
    started.append(lambda: stop_program(prog))
    service = Service(relay)
    service.message("hello", 30, "hello")
    service.send({"t": "welcome", "org": "Northwind", "inbox": [], "automations": []})
    wait_for(lambda: visible_window("Marrowick Connect"), 30, "the main window")

    failures = []
    painter = Painter()
    started.append(painter.stop)
    for name, end_it, refusal in PICTURE_CASES:
        ok, refused, late = pictures_after_the_end(service, painter, name, end_it, refusal)
        print("%s: %d screenshots ok, %d refused, %d of the ok ones show the screen as painted after "
              "the first refusal" % (name, ok, refused, late))
        if late:
            failures.append("%s: %d screenshots taken after the first refusal were answered ok" % (name, late))
    painter.stop()
    started.remove(painter.stop)

    keys = KeyCounter()
    started.append(keys.stop)
    wait_for(lambda: visible_window("Event Tester"), 30, "the target window")
    for name, kind in REVIVAL_CASES:
        held, after, typed, shown, frames = stopped_session_comes_back(service, keys, name, kind)
        print("%s: the waiting type answered %r, the later one %r; %d keys typed, indicator shown again: %s, "
              "%d recording frames after the stop" % (name, held, after, typed, shown, frames))
        for what, bad in [("the waiting type answered ok", held.get("ok") is not False),
                          ("the type asked after it answered ok", after.get("ok") is not False),
                          ("%d keys were typed" % typed, typed != 0),
                          ("the indicator showed again", shown),
                          ("%d recording frames came" % frames, frames != 0)]:
            if bad:
                failures.append("%s session stopped, then sent again: %s" % (name, what))

    # A new session works as before.
    begin(service, "fresh", "drive")
    keys.focus()
    base = keys.settled_length()
    service.relay.write({"cmd": "send", "text": service.do("fresh-type", {"type": "type", "text": "fresh"})})
    check(service.answered(["fresh-type"], 30), "the type of a new session was not answered")
    fresh = service.results["fresh-type"][1]
    check(fresh.get("ok") is True, "the type of a new session answered %r" % fresh)
    check(keys.settled_length() - base >= 5, "the type of a new session typed nothing")
    check(not failures, "; ".join(failures))


def main():
    program = paired_program_argument(__doc__)
    home = tempfile.mkdtemp(prefix="mc-stop-final-")
    relay = Relay()
    started = []
    try:
        run(program, home, relay, started)
        print("ok")
        return 0
    except Failure as e:
        print("FAIL:", e)
        return 1
    finally:
        for stop in reversed(started):
            stop()
        relay.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
