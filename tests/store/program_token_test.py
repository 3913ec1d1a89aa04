#!/usr/bin/python3
"""The real program and the device token in a keyring of its own.

    tests/support/private-keyring program_token_test.py PROGRAM

Needs a display (scripts/with-desktop) and the private keyring's bus. Each start-up
below stores the token, writes the settings file, perhaps locks the keyring, starts
the program and watches the fake relay for its hello:
  - the token is read at start and the relay connects with it;
  - MARROWICK_SERVER names another server than the settings file: the variable wins;
  - the keyring is locked at start: no connection; once it is unlocked (as an
    automatic login does a moment later) the program connects with the old token
    within seconds, without a restart; started again, it is still paired.
Exits 77 (skipped) without the display or the private keyring.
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
from desktop_harness import Failure, Relay, check, stop_program, visible_window, wait_for  # noqa: E402

KEYRING = os.path.join(os.path.dirname(HERE), "support", "keyring.py")
SCHEMA = ["xdg:schema", "com.marrowick.Connect.DeviceToken", "account", "device"]
TOKEN = "tok-program-7d41e0"
DEAD = "http://127.0.0.1:9"
SKIP = 77


def keyring(what):
    subprocess.run(["/usr/bin/python3", KEYRING, what], check=True, timeout=30)


def secret_tool(*args, stdin=None):
    return subprocess.run(["secret-tool", *args], input=stdin, capture_output=True, text=True, timeout=30)


class Run:
    """The program with a settings folder under `home`."""

    def __init__(self, home, file_server, env_server):
        folder = os.path.join(home, "config", "marrowick-connect")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        fd = os.open(os.path.join(folder, "config.json"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"server": file_server, "token": None, "org": "Northwind"}, f)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"))
        env.pop("MARROWICK_SERVER", None)
        if env_server is not None:
            env["MARROWICK_SERVER"] = env_server
        self.err = open(os.path.join(home, "program.err"), "w")
        self.proc = subprocess.Popen([sys.argv[1]], env=env, stdout=subprocess.DEVNULL, stderr=self.err,
                                     start_new_session=True)

    def stop(self):
        stop_program(self.proc)
        self.err.close()


def hello(relay, seconds):
    return relay.text_frame(lambda m: isinstance(m, dict) and m.get("t") == "hello", seconds, "the hello")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if not os.environ.get("DISPLAY") or not os.environ.get("MC_TEST_KEYRING_PID"):
        print("SKIP: needs a display and the private keyring (tests/support/private-keyring)")
        return SKIP
    home = tempfile.mkdtemp(prefix="mc-token-")
    relay = run = None
    try:
        relay = Relay()
        server = "http://127.0.0.1:%d" % relay.port
        r = secret_tool("store", "--label=Marrowick Connect device token", *SCHEMA, stdin=TOKEN)
        check(r.returncode == 0, "could not store the token: " + r.stderr)

        # name, settings file's server, MARROWICK_SERVER, locked at start
        cases = [
            ("the token is read at start", server, None, False),
            ("MARROWICK_SERVER wins over the settings file's server", DEAD, server, False),
            ("locked at start, unlocked a moment later", server, None, True),
            ("started again after the unlock: still paired", server, None, False),
        ]
        for name, file_server, env_server, locked in cases:
            print("case:", name, flush=True)
            if locked:
                keyring("lock")
            run = Run(home, file_server, env_server)
            if locked:
                # The window comes after the settings have been read: read while locked.
                wait_for(lambda: visible_window("Marrowick Connect"), 60, "the main window")
                try:
                    hello(relay, 3)
                    raise Failure(name + ": connected although the token could not be read")
                except Failure as e:
                    if "timed out" not in str(e):
                        raise
                start = time.monotonic()
                keyring("unlock")
                msg = hello(relay, 10)
                print("FIGURE connected %.2f s after the unlock" % (time.monotonic() - start), flush=True)
            else:
                msg = hello(relay, 30)
            check(msg.get("token") == TOKEN, name + ": hello with another token: %r" % msg.get("token"))
            check(run.proc.poll() is None, name + ": the program ended")
            run.stop()
            run = None
            r = secret_tool("lookup", *SCHEMA)
            check(r.stdout == TOKEN, name + ": the stored token is gone")
        print("ok")
        return 0
    except Failure as e:
        print("FAIL:", e)
        err = os.path.join(home, "program.err")
        if os.path.exists(err):
            with open(err) as f:
                print("---- program stderr ----\n" + f.read())
        return 1
    finally:
        if run:
            run.stop()
        if relay:
            relay.stop()
        secret_tool("clear", *SCHEMA)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
