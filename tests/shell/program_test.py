#!/usr/bin/python3
"""Starts the real program on the test desktop and checks it from outside.

    program_test.py PROGRAM             windows, tray menu, close/open, quit (needs the desktop)
    program_test.py --no-display PROGRAM  no display: exit 101 with the run-failure line
    program_test.py --tray-folder PROGRAM the tray's folder after signals, leftovers at start
    program_test.py --watcher [SECONDS]   only the tray host stand-in, for other tests (default 120 s)

A small StatusNotifierWatcher on the private session bus lets the program's tray item
register, so the test reads the item's properties and clicks its menu over D-Bus.
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from desktop_harness import Relay, run_case  # noqa: E402

PROGRAM = None


def run_watcher(lifetime=120):
    """The watcher: owns org.kde.StatusNotifierWatcher and prints each item that registers."""
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    iface = "org.kde.StatusNotifierWatcher"

    class Watcher(dbus.service.Object):
        def __init__(self):
            self.items = []
            name = dbus.service.BusName(iface, bus)
            super().__init__(name, "/StatusNotifierWatcher")

        @dbus.service.method(iface, in_signature="s", out_signature="", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            path = service if service.startswith("/") else "/StatusNotifierItem"
            owner = sender if service.startswith("/") else service
            self.items.append(owner + path)
            print("ITEM %s %s" % (owner, path), flush=True)
            self.StatusNotifierItemRegistered(owner + path)

        @dbus.service.method(iface, in_signature="s", out_signature="")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(iface, signature="s")
        def StatusNotifierItemRegistered(self, item):
            pass

        @dbus.service.signal(iface, signature="")
        def StatusNotifierHostRegistered(self):
            pass

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, interface, prop):
            return self.GetAll(interface)[prop]

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            return {
                "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0),
            }

    Watcher()
    print("READY", flush=True)
    GLib.timeout_add_seconds(lifetime, lambda: sys.exit(0))
    GLib.MainLoop().run()


def sh(*args):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=20)


def wait_for(fn, timeout=20.0, step=0.1):
    end = time.time() + timeout
    while time.time() < end:
        v = fn()
        if v:
            return v
        time.sleep(step)
    return None


def window_ids(title):
    r = sh("xdotool", "search", "--name", "^%s$" % re.escape(title))
    return [int(x) for x in r.stdout.split()] if r.returncode == 0 else []


def viewable(wid):
    return "IsViewable" in sh("xwininfo", "-id", str(wid)).stdout


def geometry(wid):
    out = sh("xwininfo", "-id", str(wid)).stdout
    w = int(re.search(r"Width: (\d+)", out).group(1))
    h = int(re.search(r"Height: (\d+)", out).group(1))
    return w, h


def xprop(wid):
    return sh("xprop", "-id", str(wid)).stdout


class ProgramOnTheDesktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            raise unittest.SkipTest("needs the test desktop")
        cls.home = tempfile.mkdtemp(prefix="mc-shell-home-")
        cls.watcher = subprocess.Popen([sys.executable, __file__, "--watcher"],
                                       stdout=subprocess.PIPE, text=True)
        assert cls.watcher.stdout.readline().strip() == "READY"
        # Paired through a settings file of the older kind, with the token in it, so that
        # nothing is written to the keyring; the relay is the fake one.
        cls.relay = Relay()
        folder = os.path.join(cls.home, ".config", "marrowick-connect")
        os.makedirs(folder, mode=0o700)
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump({"server": "http://127.0.0.1:%d" % cls.relay.port, "token": "tok-shell", "org": None}, f)
        env = dict(os.environ, HOME=cls.home, XDG_CONFIG_HOME=os.path.join(cls.home, ".config"))
        env.pop("MARROWICK_SERVER", None)
        cls.stderr = tempfile.TemporaryFile(mode="w+")
        cls.proc = subprocess.Popen([PROGRAM], env=env, stderr=cls.stderr, stdout=subprocess.DEVNULL)
        line = cls.watcher.stdout.readline().split()
        cls.item = (line[1], line[2]) if len(line) == 3 and line[0] == "ITEM" else None

    @classmethod
    def tearDownClass(cls):
        for p in (cls.proc, cls.watcher):
            if p.poll() is None:
                p.kill()
                p.wait()
        cls.relay.stop()

    def bus_call(self, dest, path, iface, method, *args):
        import dbus
        obj = dbus.SessionBus().get_object(dest, path)
        return getattr(dbus.Interface(obj, iface), method)(*args)

    def menu_ids(self):
        import dbus
        dest, path = self.item
        props = dbus.Interface(dbus.SessionBus().get_object(dest, path), dbus.PROPERTIES_IFACE)
        menu = props.Get("org.kde.StatusNotifierItem", "Menu")
        _, layout = self.bus_call(dest, menu, "com.canonical.dbusmenu", "GetLayout", 0, -1, dbus.Array([], "s"))
        items = [(int(c[0]), str(c[1].get("label", ""))) for c in layout[2]]
        return menu, items

    def click(self, label):
        import dbus
        menu, items = self.menu_ids()
        ids = [i for i, l in items if l == label]
        self.assertEqual(len(ids), 1, items)
        self.bus_call(self.item[0], menu, "com.canonical.dbusmenu", "Event", dbus.Int32(ids[0]), "clicked",
                      dbus.Int32(0), dbus.UInt32(0))

    def test_1_windows(self):
        main = wait_for(lambda: window_ids("Marrowick Connect"))
        self.assertTrue(main, "no main window")
        ind = wait_for(lambda: window_ids("Marrowick is active"))
        self.assertTrue(ind, "no indicator window")
        self.assertTrue(wait_for(lambda: viewable(main[0])))
        self.assertEqual(geometry(main[0]), (380, 620))
        self.assertFalse(viewable(ind[0]), "the indicator starts hidden")
        props = xprop(ind[0])
        # Undecorated (Motif hints), fixed size, a 32-bit visual for the transparency.
        self.assertRegex(props, r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0")
        self.assertIn("program specified size: 360 by 64", props)
        self.assertIn('WM_NAME(STRING) = "Marrowick is active"', props)
        self.assertIn("Depth: 32", sh("xwininfo", "-id", str(ind[0])).stdout)
        # No shadow: the hints compositors read.
        self.assertIn("_COMPTON_SHADOW(CARDINAL) = 0", props)
        self.assertIn("_GTK_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0", props)
        self.assertNotIn("_COMPTON_SHADOW", xprop(main[0]), "the main window keeps its shadow")
        mprops = xprop(main[0])
        self.assertIn('WM_NAME(UTF8_STRING) = "Marrowick Connect"', mprops)
        self.assertNotIn("program specified maximum size", mprops)
        self.assertIn("_NET_WM_ICON(CARDINAL)", mprops)

    def test_2_tray_item(self):
        import dbus
        self.assertIsNotNone(self.item, "the tray item did not register")
        dest, path = self.item
        props = dbus.Interface(dbus.SessionBus().get_object(dest, path), dbus.PROPERTIES_IFACE)
        self.assertEqual(str(props.Get("org.kde.StatusNotifierItem", "Title")), "Marrowick Connect")
        theme = str(props.Get("org.kde.StatusNotifierItem", "IconThemePath"))
        icon = str(props.Get("org.kde.StatusNotifierItem", "IconName"))
        self.assertTrue(os.path.exists(os.path.join(theme, icon + ".png")))
        _, items = self.menu_ids()
        self.assertEqual([l for _, l in items], ["Open Marrowick Connect", "Stop Marrowick now", "Quit"])

    def test_3_close_hides_and_open_shows(self):
        main = wait_for(lambda: window_ids("Marrowick Connect"))[0]
        sh("xdotool", "windowactivate", "--sync", str(main))
        sh("xdotool", "key", "alt+F4")
        self.assertTrue(wait_for(lambda: not viewable(main)), "closing main must hide it")
        self.assertIsNone(self.proc.poll())
        self.assertEqual(window_ids("Marrowick Connect"), [main])
        self.click("Open Marrowick Connect")
        self.assertTrue(wait_for(lambda: viewable(main)), "open must show main again")
        active = wait_for(lambda: sh("xdotool", "getactivewindow").stdout.strip() == str(main))
        self.assertTrue(active, "open must focus main")

    def test_4_stop_ends_the_session_and_keeps_running(self):
        self.relay.text_frame(lambda m: m.get("t") == "hello", 30, "the hello")
        self.relay.send({"t": "session", "session": "s-tray", "mode": "help", "reason": "r"})
        ind = wait_for(lambda: window_ids("Marrowick is active"))
        self.assertTrue(wait_for(lambda: viewable(ind[0])), "a session shows the indicator")
        # The window manager's frame around the shown indicator carries the no-shadow hint
        # too: that is the window compositors draw.
        tree = sh("xwininfo", "-id", str(ind[0]), "-tree").stdout
        frame = re.search(r"Parent window id: (0x[0-9a-f]+)", tree).group(1)
        if "(the root window)" not in tree.split("Parent window id:")[1].splitlines()[0]:
            self.assertTrue(wait_for(lambda: "_COMPTON_SHADOW(CARDINAL) = 0" in sh("xprop", "-id", frame).stdout),
                            "no shadow hint on the indicator's frame")
        self.click("Stop Marrowick now")
        stop = self.relay.text_frame(lambda m: m.get("t") in ("stop", "request-done"), 10, "the stop message")
        self.assertEqual(stop, {"t": "stop", "session": "s-tray"})
        self.assertTrue(wait_for(lambda: not viewable(ind[0])), "the indicator hides after Stop")
        self.assertIsNone(self.proc.poll())

    def test_5_quit_exits_0(self):
        self.click("Quit")
        self.assertEqual(self.proc.wait(timeout=20), 0)


class TrayFolder(unittest.TestCase):
    """The tray icon's folder under the runtime folder: removed when the program ends by
    a signal, and folders of earlier runs that no longer run are removed at start."""

    def test_signals_and_leftovers(self):
        if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            self.skipTest("needs the test desktop")
        dead = subprocess.Popen(["true"])
        dead.wait()
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                home = tempfile.mkdtemp(prefix="mc-shell-home-")
                run = os.path.join(home, "run")
                os.mkdir(run, 0o700)
                stale = os.path.join(run, "marrowick-connect-%d-AbC123" % dead.pid)
                live = os.path.join(run, "marrowick-connect-%d-XyZ789" % os.getpid())
                other = os.path.join(run, "marrowick-connect-notes")
                for d in (stale, live, other):
                    os.mkdir(d, 0o700)
                    open(os.path.join(d, "marrowick-connect-tray.png"), "wb").close()
                env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                           XDG_RUNTIME_DIR=run, MARROWICK_SERVER="http://127.0.0.1:9")
                proc = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                try:
                    own = wait_for(lambda: [n for n in os.listdir(run)
                                            if n.startswith("marrowick-connect-%d-" % proc.pid)])
                    self.assertTrue(own, "no tray folder of this run")
                    self.assertFalse(os.path.exists(stale), "the dead run's folder stays")
                    self.assertTrue(os.path.exists(live), "a running process's folder was removed")
                    self.assertTrue(os.path.exists(other), "a folder not named by a run was removed")
                    proc.send_signal(sig)
                    self.assertEqual(proc.wait(timeout=20), 128 + sig)
                    self.assertFalse(os.path.exists(os.path.join(run, own[0])), "the tray folder stays")
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()


class NoDisplay(unittest.TestCase):
    def test_exit_101_with_the_run_failure_line(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["HOME"] = tempfile.mkdtemp(prefix="mc-shell-home-")
        env["XDG_CONFIG_HOME"] = os.path.join(env["HOME"], ".config")
        r = subprocess.run([PROGRAM], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           timeout=30)
        self.assertEqual(r.returncode, 101, r.stderr)
        self.assertIn("error while running Marrowick Connect: ", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(env["XDG_CONFIG_HOME"], "marrowick-connect", "config.json")),
                         "nothing is written at start")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--watcher"]:
        run_watcher(*[int(a) for a in sys.argv[2:3]])
        sys.exit(0)
    which = ProgramOnTheDesktop
    if sys.argv[1:2] == ["--tray-folder"]:
        which = TrayFolder
        sys.argv.pop(1)
    if sys.argv[1:2] == ["--no-display"]:
        which = NoDisplay
        sys.argv.pop(1)
    PROGRAM = sys.argv.pop(1)
    run_case(which)
