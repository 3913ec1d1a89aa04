#!/usr/bin/python3
"""One copy of the real program per settings folder on the test desktop.

    single_instance_test.py PROGRAM

A second start with the same settings shows the running copy's hidden main window and
ends with status 0 without connecting; once that copy is killed, a start runs again.
Without a session bus every start runs as before.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from desktop_harness import (Failure, Relay, run_case, stop_program, visible_window, wait_for,  # noqa: E402
                             xdotool)

PROGRAM = None
TITLE = "Marrowick Connect"


def viewable(wid):
    out = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True, timeout=10).stdout
    return "IsViewable" in out


def main_windows():
    return sorted(xdotool("search", "--name", "^%s$" % TITLE).split())


def bus_names_of(pid):
    """The names on the session bus owned by the process `pid`."""
    import dbus
    bus = dbus.SessionBus()
    daemon = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus")
    names = []
    for name in daemon.ListNames():
        if name.startswith(":"):
            continue
        try:
            if int(daemon.GetConnectionUnixProcessID(name)) == pid:
                names.append(str(name))
        except dbus.DBusException:
            pass  # gone meanwhile
    return names


class OneCopy(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            self.skipTest("needs the test desktop")
        self.relay = Relay()
        self.addCleanup(self.relay.stop)
        self.procs = []
        self.addCleanup(lambda: [stop_program(p) for p in self.procs])
        home = tempfile.mkdtemp(prefix="mc-single-home-")
        folder = os.path.join(home, ".config", "marrowick-connect")
        os.makedirs(folder, mode=0o700)
        # The token in the file (the older kind): nothing is written to the keyring.
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump({"server": "http://127.0.0.1:%d" % self.relay.port, "token": "tok-single", "org": None}, f)
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), GTK_THEME="Adwaita")
        self.env.pop("MARROWICK_SERVER", None)

    def start(self, env=None):
        # A file, not a pipe: a copy that runs on must never block on a full pipe.
        log = tempfile.TemporaryFile(mode="w+")
        proc = subprocess.Popen([PROGRAM], env=env or self.env, start_new_session=True,
                                stdout=subprocess.DEVNULL, stderr=log)
        proc.log = log
        self.procs.append(proc)
        return proc

    def relay_request(self, seconds, what):
        # The page's own HTTP requests come to the same port; the relay is /relay.
        return self.relay.next(lambda e: e.get("ev") == "request" and e.get("path") == "/relay", seconds, what)

    def connected(self, what):
        """The next relay connection and its hello."""
        self.relay_request(30, what)
        self.relay.text_frame(lambda m: m.get("t") == "hello", 30, "the hello of " + what)

    @staticmethod
    def stderr_of(proc):
        proc.log.seek(0)
        return proc.log.read()

    def no_connection(self, seconds):
        try:
            e = self.relay_request(seconds, "a relay connection")
        except Failure:
            return
        self.fail("a second relay connection: %s" % e)

    def test_a_second_start_shows_the_running_copy(self):
        first = self.start()
        self.connected("the first copy")
        main = wait_for(lambda: visible_window(TITLE), 30, "the main window shown")
        xdotool("windowactivate", "--sync", main)
        xdotool("key", "alt+F4")
        wait_for(lambda: not viewable(main), 20, "the closed main window hidden")
        self.assertIsNone(first.poll(), "closing the main window ended the program")
        windows = main_windows()

        second = self.start()
        try:
            status = second.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("the second copy is still running")
        self.assertEqual(status, 0, self.stderr_of(second))
        wait_for(lambda: viewable(main), 20, "the first copy's main window shown again")
        wait_for(lambda: xdotool("getactivewindow") == main, 20, "the main window focused")
        self.no_connection(3)
        self.assertEqual(main_windows(), windows, "the second copy made windows")
        self.assertIsNone(first.poll())

        # Killed, it leaves nothing behind that keeps a new start from running.
        os.killpg(first.pid, signal.SIGKILL)
        first.wait(10)
        wait_for(lambda: not bus_names_of(first.pid), 20, "the killed copy's bus names released")
        third = self.start()
        self.connected("the start after the kill")
        wait_for(lambda: visible_window(TITLE), 30, "the new copy's main window")
        self.assertIsNone(third.poll())

    def test_without_a_session_bus_every_start_runs(self):
        env = dict(self.env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.env["HOME"], "no-bus"))
        for n in ("the first start", "the second start"):
            self.start(env)
            self.connected(n)
        self.assertEqual([p.poll() for p in self.procs], [None, None], "a start without a bus ended")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    PROGRAM = sys.argv.pop(1)
    run_case(OneCopy)
