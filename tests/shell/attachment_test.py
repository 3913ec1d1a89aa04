#!/usr/bin/python3
"""The largest chat attachment through the main page of the real program.

Starts the HTTP fake and the program (paired through a settings file that points at
the fake), opens Messages, starts a new conversation, picks a 26,214,400-byte file in
the file chooser and sends it, then checks:
  - the message reaches /api/device/chat whole: the request body is the JSON text the
    program writes for it, byte for byte;
  - the page shows the conversation the service answered with;
  - the program's main loop kept answering while the attachment was handed over: the
    accessibility root of its window process, asked again and again over the
    accessibility bus, never took a second to answer (it stood still for seconds when
    the whole call was read and parsed on the main thread).

usage: attachment_test.py PROGRAM
Exits 77 (skipped) without a desktop (DISPLAY and DBUS_SESSION_BUS_ADDRESS).
"""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, HERE)
from desktop_harness import (Failure, Lines, check, stop_program, visible_window,  # noqa: E402
                             wait_for, xdotool)
from shell_pages_test import LAST_NODES, atspi_texts, has_text  # noqa: E402

SKIP = 77
FILE_BYTES = 26214400
BODY = "Here is the export"
TITLE = "The big file"
# The longest the window process may leave a question unanswered: the goal is far
# below it, the fault it catches far above.
LONGEST_SILENCE = 1.0


class Http(Lines):
    def __init__(self):
        super().__init__(["/usr/bin/python3", os.path.join(ROOT, "tests", "support", "fake_http.py")], "fake http")
        self.port = self.next(lambda e: "port" in e, 10, "its port")["port"]

    def op(self, obj):
        self.write(obj)
        answer = self.next(lambda e: "ok" in e, 30, "the answer to " + obj["op"])
        check(answer["ok"], "fake http refused %r: %r" % (obj, answer))
        return answer


class Prober(threading.Thread):
    """Asks the program's own accessible application for its name over the
    accessibility bus, one question after another, and keeps the longest wait. The
    window process answers on its main loop."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        from gi.repository import Gio, GLib
        self.GLib = GLib
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                    GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        # The program's own connections: the one that serves its accessible root (it
        # also has one as a reader of other applications).
        candidates = []
        names = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "ListNames", None, GLib.VariantType("(as)"), Gio.DBusCallFlags.NONE, 5000,
                                   None).unpack()[0]
        for name in names:
            if not name.startswith(":"):
                continue
            try:
                owner = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)),
                                           GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
            except Exception:
                continue
            if owner == pid:
                candidates.append(name)
        self.name = None
        for name in candidates:
            try:
                self.name = name
                self.ask(5000)
                break
            except Exception:
                self.name = None
        check(self.name, "the program's accessible root on the accessibility bus (%r)" % candidates)
        self.longest = 0.0
        self.answers = 0
        self.failed = None
        self.running = True

    def ask(self, timeout_ms=30000):
        started = time.monotonic()
        self.bus.call_sync(self.name, "/org/a11y/atspi/accessible/root", "org.freedesktop.DBus.Properties", "Get",
                           self.GLib.Variant("(ss)", ("org.a11y.atspi.Accessible", "Name")), None,
                           0, timeout_ms, None)
        return time.monotonic() - started

    def run(self):
        try:
            while self.running:
                self.longest = max(self.longest, self.ask())
                self.answers += 1
                time.sleep(0.01)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failed = e


def answer_chat(http):
    """The service's answers: no conversations yet, and the new one, "t1"."""
    http.op({"op": "respond", "path": "/api/device/chat", "status": 200,
             "body": json.dumps({"threads": [], "thread": "t1"})})
    http.op({"op": "respond", "path": "/api/device/chat/t1", "status": 200,
             "body": json.dumps({"thread": {"title": TITLE}, "messages": [], "typing": ""})})


def click(pid, what, role=None):
    """Clicks the accessible whose name or text is `what` (of `role`, when given)."""
    def target():
        nodes = LAST_NODES[:] = atspi_texts(pid)
        for name, text, r, ext in nodes:
            if (name == what or text.strip() == what) and (role is None or r in role) and ext \
                    and ext[2] > 0 and ext[3] > 0:
                return (ext[0] + ext[2] // 2, ext[1] + ext[3] // 2)
        return None
    x, y = wait_for(target, 30, "%r on the page" % what)
    xdotool("mousemove", "--sync", str(x - 5), str(y - 5))
    xdotool("mousemove", "--sync", str(x), str(y))
    xdotool("click", "1")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    program = sys.argv[1]
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("SKIP: needs the test desktop (scripts/with-desktop)")
        return SKIP

    home = tempfile.mkdtemp(prefix="mc-attachment-")
    http = Http()
    app = None
    prober = None
    try:
        server = "http://127.0.0.1:%d" % http.port
        answer_chat(http)
        data = os.urandom(FILE_BYTES)
        path = os.path.join(home, "big.bin")
        with open(path, "wb") as f:
            f.write(data)
        expected = json.dumps({"body": BODY, "file": {"b64": base64.b64encode(data).decode(),
                                                      "mime": "application/octet-stream", "name": "big.bin"},
                               "title": ""}, separators=(",", ":"), sort_keys=True).encode()

        cfg_dir = os.path.join(home, "config", "marrowick-connect")
        os.makedirs(cfg_dir)
        with open(os.path.join(cfg_dir, "config.json"), "w") as f:
            json.dump({"server": server, "token": "tok-attachment", "org": "Northwind",
                       "switches": {"see": True, "help": True, "record": False}}, f, indent=2)
        os.chmod(os.path.join(cfg_dir, "config.json"), 0o600)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(home, "config"), MARROWICK_SERVER=server,
                   HOME=home, GTK_THEME="Adwaita")
        with open(os.path.join(home, "program.err"), "w") as err:
            app = subprocess.Popen([program], env=env, start_new_session=True, stderr=err)

        wait_for(lambda: visible_window("Marrowick Connect"), 30, "the main window")
        click(app.pid, "Messages", ("push button", "button"))
        click(app.pid, "New conversation", ("push button", "button"))
        wait_for(lambda: has_text(atspi_texts(app.pid), "Write a message") or None, 30, "the message form")
        click(app.pid, "Write a message")
        xdotool("type", "--delay", "5", BODY)
        wait_for(lambda: has_text(atspi_texts(app.pid), BODY) or None, 30, "the message typed")
        click(app.pid, "Attach")
        chooser = wait_for(lambda: xdotool("search", "--onlyvisible", "--name", "^Select File$")
                           or None, 30, "the file chooser")
        chooser = chooser.split()[0]
        xdotool("windowactivate", "--sync", chooser)
        xdotool("key", "--clearmodifiers", "ctrl+l")
        time.sleep(0.5)
        xdotool("type", "--delay", "5", path)

        def picked():
            # The location's completion may take the first Return.
            if visible_window("Select File") is None:
                return True
            xdotool("key", "Return")
            return None
        wait_for(picked, 30, "the file chooser to take the file", every=2)
        time.sleep(0.5)  # the page reads the pick as the chooser goes

        prober = Prober(app.pid)
        prober.start()
        http.op({"op": "clear"})
        answer_chat(http)
        click(app.pid, "Send", ("push button", "button"))

        def posted():
            reqs = http.op({"op": "requests"})["requests"]
            return [r for r in reqs if r["method"] == "POST" and r["path"] == "/api/device/chat"] or None
        post = wait_for(posted, 90, "the message at /api/device/chat", every=0.5)
        wait_for(lambda: has_text(atspi_texts(app.pid), TITLE) or None, 60, "the conversation on the page")
        prober.running = False
        prober.join(35)

        check(len(post) == 1, "one message sent, not %d" % len(post))
        check(post[0]["body_length"] == len(expected),
              "request body of %d bytes, not %d" % (post[0]["body_length"], len(expected)))
        check(post[0]["body_sha256"] == hashlib.sha256(expected).hexdigest(), "the request body as sent")
        check(prober.failed is None, "the window process answered: %r" % prober.failed)
        check(prober.answers > 0, "the window process answered at all")
        check(prober.longest < LONGEST_SILENCE,
              "the window process stood still for %.2f s while the attachment went" % prober.longest)
        print("PASS: %d-byte attachment sent whole; %d answers, the longest after %.0f ms"
              % (FILE_BYTES, prober.answers, prober.longest * 1000))
        return 0
    except Failure as e:
        print("FAIL: %s" % e)
        if LAST_NODES:
            print("last accessibility tree: %r" % [n[:3] for n in LAST_NODES[:80]])
        return 1
    finally:
        if prober is not None:
            prober.running = False
        stop_program(app)
        http.stop({"op": "quit"})
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
