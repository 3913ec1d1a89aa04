#!/usr/bin/python3
"""What the real program still does after the service, or the person, ended a session.

    program_gate_test.py PROGRAM FAKE_RELAY

Needs the test desktop (scripts/with-desktop); skips without it. Prints its figures
as FIGURE lines.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

import program_fault_test as harness
from program_fault_test import ProgramCase, figure

SEE_TEXT = "Turned off on this computer (see)"


class ProgramGate(ProgramCase):
    def answers(self, ids, timeout):
        """The results of `ids` by id, once all have come or the time is up."""
        want, end = set(ids), time.monotonic() + timeout
        while True:
            got = {m.get("id"): (t, m) for t, m in self.relay.result_messages() if m.get("id") in want}
            if len(got) == len(want) or time.monotonic() > end:
                return got
            time.sleep(0.05)

    def session(self, mode):
        sid = "s-%s-%f" % (mode, time.monotonic())
        self.relay.cmd(cmd="send", text=json.dumps({"t": "session", "session": sid, "mode": mode}))
        return sid

    def test_screenshots_not_started_by_the_end_are_refused(self):
        self.start()
        cases = [("end", lambda sid: json.dumps({"t": "end", "session": sid}), "No session"),
                 ("see off", lambda sid: json.dumps({"t": "switches",
                                                     "switches": {"see": False, "help": True, "record": True}}),
                  SEE_TEXT)]
        for name, ending, refusal in cases:
            with self.subTest(name):
                self.relay.cmd(cmd="send", text=json.dumps(
                    {"t": "switches", "switches": {"see": True, "help": True, "record": False}}))
                sid = self.session("observe")
                ids = ["%s-%d" % (name, i) for i in range(300)]
                texts = [self.do(r, {"type": "screenshot"}) for r in ids]
                sent = time.monotonic()
                self.relay.cmd(cmd="send_many", texts=texts + [ending(sid)])
                got = self.answers(ids, 60)
                self.assertEqual(len(got), len(ids), "unanswered requests")
                ok = [t for t, m in got.values() if m.get("ok") is True]
                refused = [m for _, m in got.values() if m.get("ok") is False]
                self.assertTrue(all(m.get("error") == refusal for m in refused),
                                {m.get("error") for m in refused})
                last = max(t for t, _ in got.values())
                figure("300 screenshots then %s: %d ok, %d refused (%s), the last answer %.2f s after the "
                       "requests were sent, the last ok %.2f s after" %
                       (name, len(ok), len(refused), refusal, last - sent, (max(ok) - sent) if ok else 0))
                # Before, every screenshot was taken, the last 5 s after the end.
                self.assertGreater(len(refused), 0, "every screenshot was taken")
                self.assertLess(last - sent, 3.0)

    def test_an_endless_chord_is_refused_at_once(self):
        self.start()
        self.session("drive")
        chord = "+".join(["a"] * 200000)
        sent = time.monotonic()
        self.relay.cmd(cmd="send", text=self.do("chord", {"type": "keys", "keys": chord}))
        time.sleep(1)
        self.relay.cmd(cmd="send", text=json.dumps({"t": "end"}))
        got = self.answers(["chord"], 10)
        self.assertIn("chord", got, "the chord was not answered 9 s after the end")
        t, m = got["chord"]
        figure("keys chord of 200,000 parts: answered %.3f s after it was sent: %s" % (t - sent, m.get("error")))
        self.assertEqual(m.get("error"), "Too many keys in one chord (at most 16)")
        self.assertLess(t - sent, 1.0)
        # Sixteen keys are a chord like any other.
        sid = self.session("drive")
        self.relay.cmd(cmd="send", text=self.do("sixteen", {
            "type": "keys", "keys": "shift+ctrl+alt+f1+f2+f3+f4+f5+f6+f7+f8+f9+f10+f11+f12+escape"}))
        got = self.answers(["sixteen"], 10)
        self.assertEqual(got.get("sixteen", (0, {}))[1].get("ok"), True, got)
        self.relay.cmd(cmd="send", text=json.dumps({"t": "end", "session": sid}))

    def test_a_chord_under_steady_load_is_answered(self):
        """The service keeps 96 screenshots under way, so that every step of the chord
        waits in the blocking pool's queue longer than a look at the state stays fresh."""
        self.start()
        sid = self.session("drive")
        outstanding, sent, seen, start = 0, 0, 0, time.monotonic()
        chord_sent = chord_at = None
        while time.monotonic() - start < 45 and chord_at is None:
            with self.relay.lock:
                frames = self.relay.all[seen:]
                seen = len(self.relay.all)
            for ev in frames:
                if ev["ev"] == "frame" and '"t":"result"' in ev.get("text", ""):
                    if '"id":"chord"' in ev["text"]:
                        chord_at = (ev["t"], json.loads(ev["text"]))
                    else:
                        outstanding -= 1
            if outstanding < 96:
                more = 96 - outstanding
                self.relay.cmd(cmd="send_many", texts=[self.do("f%d" % (sent + i), {"type": "screenshot"})
                                                       for i in range(more)])
                sent += more
                outstanding = 96
            if chord_sent is None and sent >= 300:
                chord_sent = time.monotonic()
                self.relay.cmd(cmd="send", text=self.do("chord", {"type": "keys", "keys": "shift+ctrl"}))
            time.sleep(0.02)
        self.relay.cmd(cmd="send", text=json.dumps({"t": "end", "session": sid}))
        self.assertIsNotNone(chord_sent, "the screenshots did not come back")
        self.assertIsNotNone(chord_at, "the chord was not answered while 96 screenshots were kept under way")
        figure("chord while 96 screenshots are kept under way: answered %.2f s after it was sent, %d screenshots "
               "asked for by then" % (chord_at[0] - chord_sent, sent))
        self.assertEqual(chord_at[1].get("ok"), True, chord_at[1])

    def test_a_day_long_double_click_time_holds_a_click_at_most_two_seconds(self):
        if not os.access("/usr/bin/xsettingsd", os.X_OK):
            self.fail("xsettingsd is missing (scripts/setup)")
        conf = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
        conf.write("Net/DoubleClickTime 86400000\n")
        conf.close()
        settings = subprocess.Popen(["/usr/bin/xsettingsd", "-c", conf.name],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            self.start()
            sid = self.session("drive")
            click = {"type": "click", "target": {"point": [3, 3]}}
            self.relay.cmd(cmd="send", text=self.do("c1", click))
            first = self.answers(["c1"], 10)
            self.assertEqual(first.get("c1", (0, {}))[1].get("ok"), True, first)
            sent = time.monotonic()
            self.relay.cmd(cmd="send", text=self.do("c2", click))
            second = self.answers(["c2"], 10)
            self.assertIn("c2", second, "the second click waited longer than 10 s")
            t, m = second["c2"]
            self.assertEqual(m.get("ok"), True, m)
            figure("two clicks at one spot, double-click time set to a day: the second answered %.2f s after "
                   "it was sent" % (t - sent))
            self.assertLess(t - sent, 3.0)
            self.relay.cmd(cmd="send", text=json.dumps({"t": "end", "session": sid}))
        finally:
            settings.terminate()
            settings.wait(5)
            os.unlink(conf.name)


if __name__ == "__main__":
    harness.PROGRAM, harness.FAKE_RELAY = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
