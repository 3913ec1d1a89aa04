#!/usr/bin/python3
"""A long `type` on the real program is ended by the person: by pressing Stop in the
indicator, or by using the keyboard themselves. Either way the job answers ok:false and
the text stops arriving at once, with nothing queued typed afterwards.

    stop_typing_test.py PROGRAM      (needs the test desktop: scripts/with-desktop)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
from desktop_harness import (Failure, KeyCounter, Relay, check, click_indicator_stop,  # noqa: E402
                             geometry, stop_program, visible_window, wait_for, xdotool)

SKIP = 77
TEXT_LENGTH = 6000
# One burst may be under way when the person acts, and the app reports a little late.
AFTER_STOP_SLACK = 60


def one_round(app, relay, sid, end_it):
    """Starts a long type in session `sid`, lets `end_it` end it, returns the outcome."""
    relay.send({"t": "session", "session": sid, "mode": "drive", "agent": "Ada", "reason": "typing"})
    ind = wait_for(lambda: visible_window("Marrowick is active"), 30, "the indicator window")
    ix, iy, iw, ih = geometry(ind)
    # Focus the target, then leave the pointer alone for the activity guard.
    app.focus()
    base = app.settled_length()
    time.sleep(0.8)
    relay.send({"t": "do", "id": sid + "-type", "action": {"type": "type", "text": "a" * TEXT_LENGTH}})
    wait_for(lambda: app.length >= base + 100, 20, "typing to start")
    at_end = end_it(ix, iy, iw, ih) - base
    result = relay.text_frame(lambda m: m.get("t") == "result" and m.get("id") == sid + "-type", 20,
                              "the type's result")
    final = app.settled_length() - base
    return result, at_end, final


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    program = sys.argv[1]
    if not os.environ.get("DISPLAY") or not os.environ.get("MC_TEST_KEYRING_PASSWORD"):
        print("SKIP: needs the test desktop (DISPLAY and its private keyring)")
        return SKIP

    home = tempfile.mkdtemp(prefix="mc-stop-typing-")
    relay = Relay()
    app = KeyCounter()
    prog = None
    try:
        wait_for(lambda: visible_window("Event Tester"), 30, "the target window")
        server = "http://127.0.0.1:%d" % relay.port
        cfg_dir = os.path.join(home, "config", "marrowick-connect")
        os.makedirs(cfg_dir, mode=0o700)
        with open(os.path.join(cfg_dir, "config.json"), "w") as f:
            json.dump({"server": server, "token": "tok-stop-typing", "org": "Northwind",
                       "switches": {"see": True, "help": True, "record": False}}, f, indent=2)
        os.chmod(os.path.join(cfg_dir, "config.json"), 0o600)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(home, "config"), MARROWICK_SERVER=server, HOME=home)
        prog = subprocess.Popen([program], env=env, start_new_session=True, stderr=subprocess.DEVNULL)
        relay.next(lambda e: e.get("ev") == "open", 30, "the relay connection")
        relay.text_frame(lambda m: m.get("t") == "hello", 10, "hello")
        relay.send({"t": "welcome", "org": "Northwind", "inbox": [], "automations": []})
        wait_for(lambda: visible_window("Marrowick Connect"), 30, "the main window")

        def press_stop(ix, iy, iw, ih):
            click_indicator_stop(ix, iy, iw, ih)
            relay.text_frame(lambda m: m.get("t") == "stop", 15, "the stop message")
            return app.length

        result, at_stop, final = stopped = one_round(app, relay, "s1", press_stop)
        check(result.get("ok") is False and result.get("error"), "the stopped type answered %r" % result)
        check(final < TEXT_LENGTH, "the whole text was typed after Stop (%d)" % final)
        check(final - at_stop <= AFTER_STOP_SLACK,
              "%d characters arrived after the stop message (%d then %d)" % (final - at_stop, at_stop, final))
        wait_for(lambda: visible_window("Marrowick is active") is None, 15, "the indicator to hide")

        # The person holds a key down: the job ends with the activity text.
        def person_presses(ix, iy, iw, ih):
            xdotool("keydown", "shift")
            time.sleep(0.3)
            xdotool("keyup", "shift")
            return app.length

        result, at_key, final = one_round(app, relay, "s2", person_presses)
        check(result.get("ok") is False and "using the computer" in str(result.get("error")),
              "the type after the person's key answered %r" % result)
        check(final - at_key <= AFTER_STOP_SLACK,
              "%d characters arrived after the person's key (%d then %d)" % (final - at_key, at_key, final))
        print("ok: of %d characters, Stop let %d through (%d after its message); the person's key %d (%d after)"
              % (TEXT_LENGTH, stopped[2], stopped[2] - stopped[1], final, final - at_key))
        return 0
    except Failure as e:
        print("FAIL:", e)
        return 1
    finally:
        stop_program(prog)
        relay.stop()
        app.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
