"""What the tests that drive the real program on the test desktop share: waiting and
checking, a child process that speaks JSON lines (the fake relay among them), and
window look-ups through xdotool and xwininfo."""
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

FAKE_RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_relay.py")


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_for(fn, seconds, what, every=0.1):
    end = time.monotonic() + seconds
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(every)


class Lines:
    """A child process speaking JSON lines on its standard streams."""

    def __init__(self, argv, name):
        self.name = name
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.events = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.events.put(json.loads(line))
            except ValueError:
                pass

    def next(self, pred, seconds, what):
        end = time.monotonic() + seconds
        while True:
            for e in self.seen:
                if pred(e):
                    self.seen.remove(e)
                    return e
            left = end - time.monotonic()
            if left <= 0:
                raise Failure("timed out waiting for %s (%s)" % (what, self.name))
            try:
                self.seen.append(self.events.get(timeout=left))
            except queue.Empty:
                pass

    def write(self, obj):
        self.proc.stdin.write(json.dumps(obj) + "\n")
        self.proc.stdin.flush()

    def stop(self, last=None):
        try:
            if last is not None:
                self.write(last)
            self.proc.stdin.close()
            self.proc.wait(5)
        except Exception:
            self.proc.kill()
            self.proc.wait(5)


class Relay(Lines):
    """The fake relay (tests/support/fake_relay.py) on a free loopback port."""

    def __init__(self):
        super().__init__(["/usr/bin/python3", FAKE_RELAY, "--port", "0"], "fake relay")
        self.port = self.next(lambda e: e.get("ev") == "listening", 10, "listening")["port"]

    def text_frame(self, pred, seconds, what):
        def match(e):
            if e.get("ev") != "frame" or e.get("opcode") != "text":
                return False
            try:
                return pred(json.loads(e["text"]))
            except ValueError:
                return False
        return json.loads(self.next(match, seconds, what)["text"])

    def send(self, msg):
        self.write({"cmd": "send", "text": json.dumps(msg)})

    def stop(self, last=None):
        super().stop({"cmd": "quit"} if last is None else last)


def xdotool(*args):
    r = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=10)
    return r.stdout.strip() if r.returncode == 0 else ""


def visible_window(title):
    out = xdotool("search", "--onlyvisible", "--name", "^%s$" % title)
    return out.split()[0] if out else None


def geometry(wid):
    """Absolute position and size of a window's client area."""
    out = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True, timeout=10).stdout
    vals = {}
    for line in out.splitlines():
        k, _, v = line.strip().partition(":")
        vals[k] = v.strip()
    return (int(vals["Absolute upper-left X"]), int(vals["Absolute upper-left Y"]),
            int(vals["Width"]), int(vals["Height"]))


def click_indicator_stop(ix, iy, iw, ih):
    """Presses the Stop button of the indicator window at (ix, iy) of size iw x ih: the
    pill's button sits at its right end. The pointer comes from a little way off, so
    that the click lands even when it was there already."""
    xdotool("mousemove", "--sync", str(ix + iw - 4 - 8 - 28 - 50), str(iy + ih // 2 - 20))
    xdotool("mousemove", "--sync", str(ix + iw - 4 - 8 - 28), str(iy + ih // 2))
    xdotool("click", "1")


class KeyCounter:
    """xev's window as the target of typing: a C program that keeps pace with any number
    of keys. Keeps the count of key presses that reached it."""

    def __init__(self, x=80, y=80, width=400, height=200):
        self.proc = subprocess.Popen(["xev", "-event", "keyboard", "-geometry", "%dx%d+%d+%d" % (width, height, x, y)],
                                     stdout=subprocess.PIPE, text=True)
        self.length = 0
        self.entry = (x, y, width, height)
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("KeyPress event"):
                self.length += 1
            elif not self.ready.is_set() and line.strip():
                self.ready.set()

    def focus(self):
        """Clicks into the window, then leaves the pointer still there."""
        ex, ey, ew, eh = self.entry
        # (--sync waits for a move: the pointer may already be there from an earlier click.)
        xdotool("mousemove", "--sync", str(ex + ew // 2 - 50), str(ey + eh // 2 - 50))
        xdotool("mousemove", "--sync", str(ex + ew // 2), str(ey + eh // 2))
        xdotool("click", "1")

    def settled_length(self, quiet=1.0, most=15.0):
        """The count once it has not changed for `quiet` seconds."""
        end = time.monotonic() + most
        last, since = self.length, time.monotonic()
        while time.monotonic() < end:
            time.sleep(0.1)
            if self.length != last:
                last, since = self.length, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return last
        raise Failure("the key count kept changing")

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except Exception:
        return -1


def descendants(pid):
    """`pid` and every process below it, from /proc."""
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                parts = f.read().rsplit(")", 1)[1].split()
            kids.setdefault(int(parts[1]), []).append(int(d))
        except (OSError, IndexError):
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def program_apps(pid, names=()):
    """The accessible applications of the program with process `pid`: its own and those
    of its children (the web content lives in WebKit's web processes), or any named
    in `names`."""
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            app_pid = app.get_process_id()
            app_name = app.get_name() or ""
        except Exception:
            continue
        if app_pid == pid or parent_of(app_pid) == pid or app_name in names:
            yield app


def each_child(node, visit, most=500):
    """Calls `visit` on each of the first `most` children of an accessible; one that has
    gone away meanwhile is passed over."""
    try:
        n = node.get_child_count()
    except Exception:
        return
    for i in range(min(n, most)):
        try:
            visit(node.get_child_at_index(i))
        except Exception:
            pass


def stop_program(proc):
    """Ends the program and the web processes it started (one process group)."""
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(10)
    except Exception:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(5)
        except Exception:
            pass


def start_paired(program, home, server, token, stderr):
    """Starts the program as a paired computer of the service at `server`, through a
    settings file under `home`, with "see" and "help" on; in a process group of its own."""
    cfg_dir = os.path.join(home, "config", "marrowick-connect")
    os.makedirs(cfg_dir)
    with open(os.path.join(cfg_dir, "config.json"), "w") as f:
        json.dump({"server": server, "token": token, "org": "Northwind",
                   "switches": {"see": True, "help": True, "record": False}}, f, indent=2)
    os.chmod(os.path.join(cfg_dir, "config.json"), 0o600)
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(home, "config"),
               MARROWICK_SERVER=server, HOME=home, GTK_THEME="Adwaita")
    return subprocess.Popen([program], env=env, start_new_session=True, stderr=stderr)


def run_case(case):
    """Runs the unittest case class `case` and ends the process: 0 when it passed, 77
    (skipped) when every test skipped, else 1."""
    import unittest
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if result.skipped and not result.failures and not result.errors and len(result.skipped) >= result.testsRun:
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)


def start_welcomed(program, home, relay, token, stderr):
    """Starts the program paired with the fake relay `relay` (see start_paired), takes
    its hello, welcomes it and waits for its main window."""
    proc = start_paired(program, home, "http://127.0.0.1:%d" % relay.port, token, stderr)
    relay.next(lambda e: e.get("ev") == "open", 30, "the relay connection")
    relay.text_frame(lambda m: m.get("t") == "hello", 10, "hello")
    relay.send({"t": "welcome", "org": "Northwind", "inbox": [], "automations": []})
    wait_for(lambda: visible_window("Marrowick Connect"), 30, "the main window")
    return proc


def report_failure(failure, err_path):
    """Prints a test's failure with the end of the program's standard error."""
    print("FAIL:", failure)
    try:
        with open(err_path) as f:
            print("---- program stderr ----\n" + f.read()[-3000:])
    except OSError:
        pass


def paired_program_argument(doc):
    """The program named on the command line of a test that starts it paired; ends the
    test with its usage (2) or as skipped (77) when it cannot run here."""
    if len(sys.argv) != 2:
        print(doc)
        sys.exit(2)
    if not os.environ.get("DISPLAY") or not os.environ.get("MC_TEST_KEYRING_PASSWORD"):
        print("SKIP: needs the test desktop (scripts/with-desktop) and its keyring")
        sys.exit(77)
    return sys.argv[1]
