#!/usr/bin/python3
"""Other toolkits' forms read and driven by the real program, on the test desktop.

Starts the fake relay and the program (paired through a settings file that points
at the relay), begins a driving session, then for a Qt 5 form and a GTK 4 form in
front, each started plainly after the program, checks:
  - three snapshots leave the application running;
  - the form's field and button are in the snapshot with boxes inside the window;
  - typing into the field and clicking the button by reference reach the form;
and with a GTK 3 window under the desktop's XSETTINGS scaling (factor 2), that the
snapshot reports screen scale 2.0 with the button's box on its pixels and a click
by reference lands.

usage: toolkit_forms_test.py PROGRAM
Exits 77 (skipped) without a desktop (DISPLAY and the test keyring).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from desktop_harness import (Failure, Relay, check, geometry,  # noqa: E402
                             paired_program_argument, report_failure, start_welcomed, stop_program,
                             visible_window, wait_for, xdotool)

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(os.path.dirname(HERE), "support")


class App:
    """A test window whose report lines are collected as they come."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(["/usr/bin/python3", *argv], stdout=subprocess.PIPE, text=True,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def said(self, prefix, seconds, what):
        return wait_for(lambda: next((l for l in self.lines if l.startswith(prefix)), None), seconds, what)

    def stop(self):
        stop_program(self.proc)


class Service:
    def __init__(self, relay):
        self.relay = relay
        self.n = 0

    def do(self, action, seconds=30):
        self.n += 1
        rid = "r%d" % self.n
        self.relay.send({"t": "do", "id": rid, "action": action})
        return self.relay.text_frame(lambda m: m.get("t") == "result" and m.get("id") == rid, seconds,
                                     "the result of %s" % action["type"])


def named(snapshot, name, role=None):
    for e in (snapshot or {}).get("elements") or []:
        if e.get("name") == name and (role is None or e.get("role") == role):
            return e
    return None


def in_front(service, title):
    """Activates the window until the snapshot reads it; its X id."""
    wid = wait_for(lambda: visible_window(title), 20, "the window " + title)

    def fronted():
        xdotool("windowactivate", wid)
        r = service.do({"type": "snapshot"})
        return r if r.get("ok") and (r.get("data") or {}).get("window") == title else None
    wait_for(fronted, 20, title + " in front", every=0.3)
    return wid


def form_case(service, what, argv, title, field_name, button_name):
    app = App(argv)
    try:
        app.said("ready", 45, what + " ready")
        wid = in_front(service, title)
        x, y, w, h = geometry(wid)
        snap = None
        for i in range(3):
            r = service.do({"type": "snapshot"})
            check(r.get("ok"), "%s: snapshot %d failed: %r" % (what, i + 1, r.get("error")))
            snap = r["data"]
            check(app.proc.poll() is None, "%s: snapshot %d ended the application (status %r)"
                  % (what, i + 1, app.proc.poll()))
        field, button = named(snap, field_name, "text"), named(snap, button_name, "push button")
        check(field and button, "%s: field and button in %s" % (what, json.dumps(snap)[:3000]))
        for e in (field, button):
            bx, by, bw, bh = e["box"]
            check(bw > 0 and bh > 0 and x <= bx and y <= by and bx + bw <= x + w and by + bh <= y + h,
                  "%s: %s box %r outside the window %r" % (what, e["name"], e["box"], (x, y, w, h)))
        r = service.do({"type": "type", "target": {"ref": field["ref"]}, "text": "Ada 42"})
        check(r.get("ok"), "%s: type failed: %r" % (what, r.get("error")))
        app.said("entry Ada 42", 10, what + ": the typed text in the field")
        r = service.do({"type": "click", "target": {"ref": button["ref"]}})
        check(r.get("ok"), "%s: click failed: %r" % (what, r.get("error")))
        app.said("clicked " + button_name, 10, what + ": the button clicked")
        check(app.proc.poll() is None, "%s: the application ended" % what)
        print("ok: %s: 3 snapshots, field %r and button %r inside %r, typed and clicked by ref"
              % (what, field["box"], button["box"], (x, y, w, h)))
    finally:
        app.stop()


def xsettings_case(service, home):
    conf = os.path.join(home, "xsettings.conf")
    with open(conf, "w") as f:
        f.write("Gdk/WindowScalingFactor 2\nGdk/UnscaledDPI 98304\n")
    settings = subprocess.Popen(["/usr/bin/xsettingsd", "-c", conf], stderr=subprocess.DEVNULL)
    app = None
    try:
        time.sleep(0.5)
        app = App([os.path.join(SUPPORT, "gtk_test_app.py"), "--quit-after", "120", "--title", "MC Scaled App",
                   "--rows", "3"])
        beta = app.said("geometry Beta ", 20, "the scaled window's button")
        bx, by, bw, bh = (int(v) for v in beta.split()[2:6])
        in_front(service, "MC Scaled App")
        snap = service.do({"type": "snapshot"})["data"]
        check(snap["screen"]["scale"] == 2.0, "screen scale %r under XSETTINGS scaling 2" % snap["screen"])
        e = named(snap, "Beta", "push button")
        check(e, "Beta in %s" % json.dumps(snap)[:3000])
        check(all(abs(a - b) <= 2 for a, b in zip(e["box"], (bx, by, bw, bh))),
              "Beta's box %r, its pixels %r" % (e["box"], (bx, by, bw, bh)))
        r = service.do({"type": "click", "target": {"ref": e["ref"]}})
        check(r.get("ok"), "click failed: %r" % r.get("error"))
        app.said("clicked Beta", 10, "the scaled button clicked")
        print("ok: XSETTINGS scaling 2: screen scale 2.0, Beta's box %r on its pixels, clicked by ref" % e["box"])
    finally:
        if app:
            app.stop()
        settings.terminate()
        settings.wait(5)


def main():
    program = paired_program_argument(__doc__)
    home = tempfile.mkdtemp(prefix="mc-toolkit-forms-")
    relay = Relay()
    program_proc = None
    err_path = os.path.join(home, "program.err")
    try:
        with open(err_path, "w") as err:
            program_proc = start_welcomed(program, home, relay, "tok-toolkit-forms", err)
        relay.send({"t": "session", "session": "s1", "mode": "drive", "agent": "Ada", "reason": "Forms"})
        service = Service(relay)

        form_case(service, "Qt 5", [os.path.join(SUPPORT, "qt_test_app.py"), "--quit-after", "120", "--title",
                                    "MC Qt Form", "--x", "300", "--y", "340"],
                  "MC Qt Form", "Customer name", "Save customer")
        form_case(service, "GTK 4", [os.path.join(SUPPORT, "gtk4_test_app.py"), "--quit-after", "120", "--title",
                                     "MC GTK4 Form"],
                  "MC GTK4 Form", "Order number", "Place order")
        xsettings_case(service, home)
        check(program_proc.poll() is None, "the program ended")
        return 0
    except Failure as e:
        report_failure(e, err_path)
        return 1
    finally:
        stop_program(program_proc)
        relay.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
