#!/usr/bin/python3
"""Chords the real program refuses press nothing: a focused window gets no key event
for them, while a good chord sent after them reaches it whole.

usage: refused_chord_test.py PROGRAM
Exits 77 (skipped) without a desktop (DISPLAY and the test keyring).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from desktop_harness import (Failure, Relay, check, paired_program_argument,  # noqa: E402
                             report_failure, start_welcomed, stop_program, visible_window, wait_for,
                             xdotool)

# (chord, the answer's error)
REFUSED = [
    ("cmd+bogus", "Unknown key bogus"),
    ("alt+shift+nosuchkey", "Unknown key nosuchkey"),
    ("ctrl+", "Unknown key "),
    # No key produces a control character.
    ("cmd+\x01", "simulating input failed: (failed creating event to press the key)"),
]
GOOD = "shift+a"
GOOD_EVENTS = [("KeyPress", "Shift_L"), ("KeyPress", "A"), ("KeyRelease", "A"), ("KeyRelease", "Shift_L")]


class KeyLog:
    """xev's window, keeping each key event that reached it as (kind, keysym name)."""

    EVENT = re.compile(r"^(KeyPress|KeyRelease) event")
    KEYSYM = re.compile(r"keysym 0x[0-9a-f]+, ([^)]+)\)")

    def __init__(self):
        self.proc = subprocess.Popen(["xev", "-event", "keyboard", "-geometry", "400x200+80+80"],
                                     stdout=subprocess.PIPE, text=True)
        self.events = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        kind = None
        for line in self.proc.stdout:
            m = self.EVENT.match(line)
            if m:
                kind = m.group(1)
                continue
            k = self.KEYSYM.search(line)
            if kind and k:
                self.events.append((kind, k.group(1)))
                kind = None

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def main():
    program = paired_program_argument(__doc__)
    home = tempfile.mkdtemp(prefix="mc-refused-chord-")
    relay = Relay()
    log = KeyLog()
    program_proc = None
    err_path = os.path.join(home, "program.err")
    try:
        target = wait_for(lambda: visible_window("Event Tester"), 30, "the target window")
        with open(err_path, "w") as err:
            program_proc = start_welcomed(program, home, relay, "tok-refused-chord", err)
        relay.send({"t": "session", "session": "s1", "mode": "drive", "agent": "Ada", "reason": "Chords"})
        wait_for(lambda: visible_window("Marrowick is active"), 30, "the indicator window")
        # The target in front with the focus, then the pointer left alone for the
        # activity guard.
        xdotool("windowactivate", "--sync", target)
        xdotool("mousemove", "--sync", "230", "130")
        xdotool("click", "1")
        time.sleep(1.0)
        log.events.clear()

        for n, (chord, error) in enumerate(REFUSED):
            rid = "refused-%d" % n
            relay.send({"t": "do", "id": rid, "action": {"type": "keys", "keys": chord}})
            result = relay.text_frame(lambda m: m.get("t") == "result" and m.get("id") == rid, 20,
                                      "the result of %r" % chord)
            check(result.get("ok") is False and result.get("error") == error,
                  "%r answered %r, not the error %r" % (chord, result, error))
        # The good chord goes after the refused ones through the same server: what
        # they pressed would be in the log before it.
        relay.send({"t": "do", "id": "good", "action": {"type": "keys", "keys": GOOD}})
        result = relay.text_frame(lambda m: m.get("t") == "result" and m.get("id") == "good", 20,
                                  "the result of %r" % GOOD)
        check(result.get("ok") is True, "%r answered %r" % (GOOD, result))
        wait_for(lambda: len(log.events) >= len(GOOD_EVENTS), 10, "the good chord's keys in the window")
        time.sleep(0.3)
        check(log.events == GOOD_EVENTS,
              "the window got %r; only %r (the good chord) was to reach it" % (log.events, GOOD_EVENTS))
        check(program_proc.poll() is None, "the program ended")
        print("ok: %d refused chords pressed nothing; %r reached the window" % (len(REFUSED), GOOD))
        return 0
    except Failure as e:
        report_failure(e, err_path)
        return 1
    finally:
        stop_program(program_proc)
        relay.stop()
        log.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
