#!/usr/bin/python3
"""Recordings of the real program, on the test desktop, against the fake relay.

  recording_test.py PROGRAM switches
      The person turns a switch off in the main window while a session is being
      recorded: no frame comes after one interval, and once the switch is back on the
      frames come again, numbered on. "See my screen" for a recording the switch
      "record" started and for a requested one, "Keep a record" for the former.
  recording_test.py PROGRAM slow-link
      A requested recording of a busy 1920x1080 screen to a service that reads 48 KB a
      second: the program's memory stays flat and a "wait" asked for after 24 s is
      answered within 20 s; the frames that arrive are numbered without gaps.

Exits 77 (skipped) without the test desktop. bench/recording/run.py runs the slow link
for longer and prints its figures.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from desktop_harness import (Failure, Relay, check, each_child, paired_program_argument,  # noqa: E402
                             program_apps, start_paired, stop_program, visible_window, wait_for,
                             xdotool)

WALLPAPER = os.path.join(ROOT, "bench", "desktop", "wallpaper.py")
SLOW_RATE = 48 * 1024


# ---- the program and its service ------------------------------------------------------

class Paired:
    """The program, paired with the fake relay and welcomed with every switch on."""

    def __init__(self, program, home):
        self.relay = Relay()
        server = "http://127.0.0.1:%d" % self.relay.port
        self.err = open(os.path.join(home, "program.err"), "w")
        self.proc = start_paired(program, home, server, "tok-recording", self.err)
        self.relay.next(lambda e: e.get("ev") == "open", 30, "the relay connection")
        self.relay.text_frame(lambda m: m.get("t") == "hello", 10, "hello")
        self.relay.send({"t": "welcome", "org": "Northwind", "inbox": [], "automations": [],
                         "switches": {"see": True, "help": True, "record": True}})

    def frame(self, sid, seconds, what):
        """The next recording message of session `sid` and the time it arrived."""
        e = self.relay.next(lambda e: e.get("ev") == "frame" and e.get("opcode") == "text"
                            and '"t":"recording"' in e["text"] and '"session":"%s"' % sid in e["text"],
                            seconds, what)
        return json.loads(e["text"]), e["t"]

    def rss_kb(self):
        with open("/proc/%d/statm" % self.proc.pid) as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

    def stop(self):
        stop_program(self.proc)
        self.relay.stop()
        self.err.close()


# ---- the switches in the main window ----------------------------------------------------

def switch_box(pid, label):
    """The accessible check box of the main page whose name starts with `label`."""
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    found = []

    def walk(node, depth):
        if node is None or depth > 40 or found:
            return
        try:
            role = node.get_role_name() or ""
            name = node.get_name() or ""
        except Exception:
            return
        if role == "check box" and name.strip().startswith(label):
            found.append(node)
            return
        each_child(node, lambda child: walk(child, depth + 1))

    for app in program_apps(pid):
        walk(app, 0)
    if not found:
        return None
    box = found[0]
    try:
        box.get_component_iface().scroll_to(Atspi.ScrollType.ANYWHERE)
    except Exception:
        pass
    e = box.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
    return (e.x + e.width // 2, e.y + e.height // 2) if e.width > 0 and e.height > 0 else None


def click_switch(paired, label, key, on):
    """Clicks the switch as a person would, and returns when the program has told the
    service (the time the service heard it)."""
    main_win = wait_for(lambda: visible_window("Marrowick Connect"), 30, "the main window")
    xdotool("windowactivate", "--sync", main_win)
    x, y = wait_for(lambda: switch_box(paired.proc.pid, label), 30, "the switch " + label)
    xdotool("mousemove", "--sync", str(x - 30), str(y - 30))
    xdotool("mousemove", "--sync", str(x), str(y))
    xdotool("click", "1")
    e = paired.relay.next(lambda e: e.get("ev") == "frame" and '"t":"switches"' in e.get("text", "")
                          and json.loads(e["text"])["switches"].get(key) is on,
                          15, "the service to be told %s %s" % (key, on))
    return e["t"]


# Each case: a session of `kind` recorded every `interval` s; the person turns `label`
# (the switch `key`) off after its first frame, then on again.
SWITCH_CASES = [
    {"kind": "agent", "interval": 5, "label": "Keep a record", "key": "record"},
    {"kind": "agent", "interval": 5, "label": "See my screen", "key": "see"},
    {"kind": "request", "interval": 2, "label": "See my screen", "key": "see"},
]


def switch_case(paired, n, case):
    sid = "rec-%d" % n
    interval = case["interval"]
    what = "%s off in a session of kind %s" % (case["label"], case["kind"])
    paired.relay.send({"t": "session", "session": sid, "mode": "observe", "kind": case["kind"],
                       "agent": "Ada", "reason": "Recording"})
    first, _ = paired.frame(sid, interval + 10, "the first frame (%s)" % what)
    check(first["seq"] == 0, "the first frame has seq %r" % first["seq"])

    told = click_switch(paired, case["label"], case["key"], False)
    last = first["seq"]
    quiet_until = time.monotonic() + 1.5 * interval + 1
    late = []
    while time.monotonic() < quiet_until:
        try:
            msg, at = paired.frame(sid, max(0.05, quiet_until - time.monotonic()), "")
        except Failure:
            break
        # The service hears the switch and the frames in the order they were queued:
        # one queued before the click comes before the switch.
        if at > told:
            late.append((round(at - told, 1), msg["seq"]))
        else:
            last = msg["seq"]
    check(not late, "%s: frames (s after the click, seq) %r" % (what, late))

    told = click_switch(paired, case["label"], case["key"], True)
    again, at = paired.frame(sid, interval + 5, "a frame once %s is back on" % case["label"])
    check(again["seq"] == last + 1, "%s: seq %r after %r" % (what, again["seq"], last))
    paired.relay.send({"t": "end", "session": sid})
    print("ok: %s: no frame while off, frames again %.1f s after it is back on" % (what, at - told))


def switches(program, home):
    paired = Paired(program, home)
    try:
        for n, case in enumerate(SWITCH_CASES):
            switch_case(paired, n, case)
    finally:
        paired.stop()


# ---- a slow link -------------------------------------------------------------------------

def busy_screen(work):
    """A photo-like picture over the whole screen, so that frames weigh what a real
    screen's do. Returns the process that shows it."""
    picture = os.path.join(work, "busy.png")
    geometry = xdotool("getdisplaygeometry").replace(" ", "x")
    # Grainy, as a photo or a video is: frames of about 220 KB.
    subprocess.run(["convert", "-size", geometry, "-seed", "7", "plasma:fractal", "-attenuate", "1.3",
                    "+noise", "Gaussian", picture], check=True, timeout=120)
    shown = subprocess.Popen(["/usr/bin/python3", WALLPAPER, picture], stdout=subprocess.PIPE, text=True)
    check("ready" in shown.stdout.readline(), "the busy picture was not shown")
    time.sleep(0.5)
    return shown


def slow_link_run(program, home, seconds, rate=SLOW_RATE, answer_limit=60, report=None):
    """A requested recording to a service that reads `rate` bytes a second, for `seconds`;
    then a "wait" request. Figures: memory (KB) at the start and at its peak, frames
    read and their seqs, the seconds the answer took (None when not within
    `answer_limit`), and the kernel's send queue (bytes) before the request."""
    shown = busy_screen(home)
    paired = Paired(program, home)
    try:
        paired.relay.write({"cmd": "reading", "on": True, "rate": rate})
        paired.relay.next(lambda e: e.get("ev") == "done" and e.get("cmd") == "reading", 10, "the slow reader")
        paired.relay.send({"t": "session", "session": "slow", "mode": "observe", "kind": "request",
                           "agent": "Ada", "reason": "Recording"})
        seqs = [paired.frame("slow", 30, "the first frame")[0]["seq"]]
        base = peak = paired.rss_kb()
        began = time.monotonic()
        samples = []
        while time.monotonic() - began < seconds:
            time.sleep(1)
            now = paired.rss_kb()
            peak = max(peak, now)
            samples.append((round(time.monotonic() - began), now))
            if report:
                report(samples[-1])
        queued = send_queue(paired.relay.port)
        asked = time.monotonic()
        paired.relay.send({"t": "do", "id": "w1", "action": {"type": "wait", "ms": 100}})
        try:
            paired.relay.text_frame(lambda m: m.get("t") == "result" and m.get("id") == "w1", answer_limit, "")
            answer = time.monotonic() - asked
        except Failure:
            answer = None
        sizes = []
        for e in list(paired.relay.seen) + drain(paired.relay):
            if e.get("ev") == "frame" and '"t":"recording"' in e.get("text", ""):
                seqs.append(json.loads(e["text"])["seq"])
                sizes.append(len(e["text"]))
        return {"base_kb": base, "peak_kb": peak, "end_kb": paired.rss_kb(), "samples": samples,
                "seqs": seqs, "frame_bytes": sum(sizes) // max(1, len(sizes)), "answer_s": answer,
                "send_queue": queued}
    finally:
        paired.stop()
        shown.terminate()
        shown.wait()


def drain(lines):
    out = []
    while not lines.events.empty():
        out.append(lines.events.get())
    return out


def send_queue(relay_port):
    """Bytes the kernel holds for the program's connection to the relay port (not sent
    or not acknowledged), from /proc/net/tcp."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            parts = line.split()
            if int(parts[2].split(":")[1], 16) == relay_port and parts[3] == "01":
                return int(parts[4].split(":")[0], 16)
    return None


def slow_link(program, home):
    figures = slow_link_run(program, home, 24, answer_limit=30)
    growth_mb = (figures["peak_kb"] - figures["base_kb"]) / 1024
    seqs = figures["seqs"]
    print("memory %d MB, peak +%.1f MB; frames read %d of %d bytes; kernel send queue %s bytes; answer %s s"
          % (figures["base_kb"] // 1024, growth_mb, len(seqs), figures["frame_bytes"], figures["send_queue"],
             "%.1f" % figures["answer_s"] if figures["answer_s"] is not None else "none within 30"))
    check(figures["answer_s"] is not None and figures["answer_s"] < 20,
          "the wait was answered after %s s" % figures["answer_s"])
    check(growth_mb < 15, "the program grew by %.1f MB" % growth_mb)
    check(seqs == list(range(len(seqs))), "frames read with seqs %r" % seqs)


RUNS = {"switches": switches, "slow-link": slow_link}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in RUNS:
        print(__doc__)
        return 2
    run = RUNS[sys.argv.pop()]
    program = paired_program_argument(__doc__)
    home = tempfile.mkdtemp(prefix="mc-recording-")
    try:
        run(program, home)
        return 0
    except Failure as e:
        print("FAIL:", e)
        try:
            with open(os.path.join(home, "program.err"), errors="replace") as f:
                print("---- program's standard error ----\n" + f.read()[-3000:])
        except OSError:
            pass
        return 1
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
