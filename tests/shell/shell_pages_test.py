#!/usr/bin/python3
"""The pages inside the real program, on the test desktop.

Starts the fake relay and the program (paired through a settings file that points
at the relay), then checks:
  - the main window shows the rendered main page (pixels of the page's colours in
    its window, and the page's texts in the web view's accessibility tree);
  - a session from the service brings up the indicator at the bottom right of the
    primary monitor, showing "Marrowick is helping" and the session's reason;
  - its dot pulses: opacity 1 at the start and end of a 2 s period, .4 half-way
    (sampled from the screen; the pill at those points goes to the screenshots);
  - a click on its Stop button sends "stop" with the session's id to the service,
    and the indicator goes away;
  - after the web process is killed, one line says so on standard error, and the
    next session brings the indicator and its Stop back as before.

usage: shell_pages_test.py PROGRAM
Exits 77 (skipped) without a desktop (DISPLAY and DBUS_SESSION_BUS_ADDRESS).
Screenshots go to tests/browser/screenshots/shell-*.png.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from desktop_harness import (Failure, Relay, check, each_child, geometry,  # noqa: E402
                             parent_of, program_apps, stop_program, visible_window, wait_for,
                             xdotool)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SHOTS = os.path.join(ROOT, "tests", "browser", "screenshots")

SKIP = 77
LAST_NODES = []  # the last accessibility tree read, shown when a check fails
REASON = "Filing the March invoices"
# A reason that is one long unbroken word: it wraps in the main window's session box
# and is cut in the indicator, and both Stop buttons stay in their windows.
LONG_REASON = "https://files.northwind.example/shared/finance/" + "invoices-2026-march-" * 12 + "final.pdf"


def grab(x, y, w, h, name):
    """RGB bytes of a screen rectangle; also saved as a PNG for people."""
    os.makedirs(SHOTS, exist_ok=True)
    crop = "%dx%d+%d+%d" % (w, h, x, y)
    subprocess.run(["import", "-silent", "-window", "root", "-crop", crop, "+repage",
                    os.path.join(SHOTS, name + ".png")], timeout=30, check=False)
    r = subprocess.run(["import", "-silent", "-window", "root", "-crop", crop, "+repage",
                        "-depth", "8", "rgb:-"], capture_output=True, timeout=30)
    check(r.returncode == 0 and len(r.stdout) == w * h * 3, "screen capture of " + name)
    return r.stdout


def share(rgb, colour, tolerance=6):
    want = bytes.fromhex(colour.lstrip("#"))
    n = len(rgb) // 3
    hits = 0
    for i in range(0, len(rgb), 3):
        if all(abs(rgb[i + k] - want[k]) <= tolerance for k in range(3)):
            hits += 1
    return hits / n


# ---- the pulsing dot -----------------------------------------------------------------

# The dot's centre in the indicator window: margin 4, border 1, padding 16, half of 10.
DOT = (4 + 1 + 16 + 5, 32)
DOT_RGB = (0x17, 0xC3, 0xA2)


def dot_opacity(pixbuf, x, y):
    """The dot's opacity over the white pill, from the red channel of one pixel."""
    n, row = pixbuf.get_n_channels(), pixbuf.get_rowstride()
    red = pixbuf.get_pixels()[y * row + x * n]
    return (255 - red) / (255 - DOT_RGB[0])


def runs(samples, keep):
    """Centres (times) of the runs of samples whose opacity `keep` accepts."""
    out, start, last = [], None, None
    for t, o in samples:
        if keep(o):
            start = t if start is None else start
            last = t
        elif start is not None:
            out.append((start + last) / 2)
            start = None
    return out


def check_pulse(ix, iy, seconds=5.0):
    """Samples the indicator's dot from the screen for `seconds`: its opacity stays
    between .4 and 1, is 1 at the start and end of each 2 s period and .4 half-way.
    Then saves the pill at each sixth of a period to the screenshots."""
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    root = Gdk.get_default_root_window()
    samples = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pb = Gdk.pixbuf_get_from_window(root, ix + DOT[0], iy + DOT[1], 1, 1)
        if pb is not None:
            samples.append((time.monotonic(), dot_opacity(pb, 0, 0)))
        time.sleep(0.01)
    check(len(samples) > 50, "too few samples of the dot: %d" % len(samples))
    values = [o for _, o in samples]
    check(min(values) > 0.35 and max(values) < 1.05, "dot opacity from %.2f to %.2f" % (min(values), max(values)))
    bright = runs(samples, lambda o: o > 0.97)
    dim = runs(samples, lambda o: o < 0.43)
    summary = "bright at %r, dim at %r" % ([round(t - samples[0][0], 2) for t in bright],
                                           [round(t - samples[0][0], 2) for t in dim])
    check(len(bright) >= 2 and dim, "the dot does not pulse: " + summary)
    # Runs cut by the ends of the sampling have shifted centres: only inner ones count.
    inner = [t for t in bright if samples[0][0] + 0.3 < t < samples[-1][0] - 0.3]
    gaps = [b - a for a, b in zip(inner, inner[1:])]
    check(gaps and all(abs(g - 2.0) < 0.3 for g in gaps), "period: " + summary)
    halves = [d - max(b for b in inner if b < d) for d in dim if inner[0] < d < inner[-1]]
    check(halves and all(abs(h - 1.0) < 0.3 for h in halves), "half-way: " + summary)
    # The pill at known points of the period, measured from the last bright centre.
    origin = inner[-1]
    for phase in (0.0, 1 / 3, 2 / 3, 1.0, 4 / 3, 5 / 3):
        at = origin + 2.0 * max(1, int((time.monotonic() - origin - phase) / 2.0) + 1) + phase
        time.sleep(max(0.0, at - time.monotonic()))
        pb = Gdk.pixbuf_get_from_window(root, ix, iy, 360, 64)
        os.makedirs(SHOTS, exist_ok=True)
        pb.savev(os.path.join(SHOTS, "shell-indicator-pulse-%.2f.png" % phase), "png", [], [])
        print("dot at %.2f s of the period: opacity %.2f" % (phase, dot_opacity(pb, *DOT)))
    return summary


# ---- accessibility tree --------------------------------------------------------------

def atspi_texts(pid):
    """Names and texts of every accessible of the program's process (the web views'
    content included), as a list of (name, role, extents)."""
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    found = []

    def walk(node, depth):
        if node is None or depth > 40 or len(found) > 5000:
            return
        try:
            name = node.get_name() or ""
            role = node.get_role_name() or ""
        except Exception:
            return
        text = ""
        try:
            t = node.get_text_iface()
            if t is not None:
                text = t.get_text(0, t.get_character_count()) or ""
        except Exception:
            pass
        ext = None
        try:
            c = node.get_component_iface()
            if c is not None:
                e = c.get_extents(Atspi.CoordType.SCREEN)
                ext = (e.x, e.y, e.width, e.height)
        except Exception:
            pass
        found.append((name, text, role, ext))
        each_child(node, lambda child: walk(child, depth + 1))

    for app in program_apps(pid, names=("marrowick-connect", "Marrowick Connect")):
        walk(app, 0)
    return found


def has_text(nodes, want):
    # Text of plain blocks is folded into the text of their accessible parent.
    return any(want in n[0] or want in n[1] for n in nodes)


def descendants(pid):
    """Every process under `pid` (WebKit starts its web processes through a sandbox)."""
    parents = {int(n): parent_of(int(n)) for n in os.listdir("/proc") if n.isdigit()}
    tree, grew = {pid}, True
    while grew:
        more = {p for p, parent in parents.items() if parent in tree} - tree
        tree |= more
        grew = bool(more)
    return tree - {pid}


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def session_and_stop(app, relay, sid, pulse=False):
    """A driving session brings up the indicator at the bottom right, with its texts
    (and, with `pulse`, its pulsing dot); its Stop button sends "stop" with the
    session's id and the indicator goes away."""
    # A driving session: the indicator comes up at the bottom right.
    relay.send({"t": "session", "session": sid, "mode": "drive", "agent": "Ada", "reason": REASON})
    ind = wait_for(lambda: visible_window("Marrowick is active"), 30, "the indicator window")
    ix, iy, iw, ih = geometry(ind)
    screen = xdotool("getdisplaygeometry").split()
    sw, sh = int(screen[0]), int(screen[1])
    check((iw, ih) == (360, 64), "indicator is 360 x 64, not %dx%d" % (iw, ih))
    check((ix, iy) == (sw - 360 - 24, sh - 64 - 72),
          "indicator at (%d, %d) on a %dx%d screen" % (ix, iy, sw, sh))

    def pill_drawn():
        rgb = grab(ix, iy, iw, ih, "shell-indicator")
        return share(rgb, "#FFFFFF", 1) > 0.4 and share(rgb, "#121A2B", 2) > 0.02 \
            and share(rgb, "#17C3A2", 2) > 0.0005
    wait_for(pill_drawn, 30, "the indicator's pill")
    if pulse:
        print("pulse:", check_pulse(ix, iy))

    def indicator_texts():
        n = LAST_NODES[:] = atspi_texts(app.pid)
        return n if has_text(n, "Marrowick is helping") and has_text(n, REASON) else None
    nodes = wait_for(indicator_texts, 30, "the indicator's texts in the accessibility tree")

    # Stop: through the button's place on screen.
    target = None
    for name, text, role, ext in nodes:
        if role in ("push button", "button") and (name == "Stop" or text.strip() == "Stop") and ext \
                and ix <= ext[0] < ix + iw and iy <= ext[1] < iy + ih and ext[2] > 0:
            target = (ext[0] + ext[2] // 2, ext[1] + ext[3] // 2)
    if target is None:  # the pill's right end, where the button sits
        target = (ix + iw - 4 - 8 - 28, iy + ih // 2)
    # (--sync waits for a move: the pointer may already be there from the last round.)
    xdotool("mousemove", "--sync", str(target[0] - 100), str(target[1] - 100))
    xdotool("mousemove", "--sync", str(target[0]), str(target[1]))
    xdotool("click", "1")
    stop = relay.text_frame(lambda m: m.get("t") == "stop", 15, "the stop message")
    check(stop == {"session": sid, "t": "stop"}, "stop message %r" % stop)
    wait_for(lambda: visible_window("Marrowick is active") is None, 15, "the indicator to hide")
    return ix, iy


# ---- the test ------------------------------------------------------------------------

def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    program = sys.argv[1]
    # The welcome saves the settings, and with them the token: only in the test
    # desktop's own keyring.
    if not os.environ.get("DISPLAY") or not os.environ.get("MC_TEST_KEYRING_PASSWORD"):
        print("SKIP: needs the test desktop (scripts/with-desktop) and its keyring")
        return SKIP

    home = tempfile.mkdtemp(prefix="mc-pages-shell-")
    relay = Relay()
    app = None
    try:
        server = "http://127.0.0.1:%d" % relay.port
        cfg_dir = os.path.join(home, "config", "marrowick-connect")
        os.makedirs(cfg_dir)
        with open(os.path.join(cfg_dir, "config.json"), "w") as f:
            json.dump({"server": server, "token": "tok-pages-shell", "org": "Northwind",
                       "switches": {"see": True, "help": True, "record": False}}, f, indent=2)
        os.chmod(os.path.join(cfg_dir, "config.json"), 0o600)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   MARROWICK_SERVER=server, HOME=home, GTK_THEME="Adwaita")
        err_path = os.path.join(home, "program.err")
        with open(err_path, "w") as err:
            app = subprocess.Popen([program], env=env, start_new_session=True, stderr=err)

        # The relay connects and says hello; the service welcomes it.
        relay.next(lambda e: e.get("ev") == "open", 30, "the relay connection")
        hello = relay.text_frame(lambda m: m.get("t") == "hello", 10, "hello")
        check(hello.get("version") == 1, "hello carries version 1: %r" % hello)
        relay.send({"t": "welcome", "org": "Northwind", "inbox": [], "automations": []})

        # The main window shows the page, not a blank view.
        main_win = wait_for(lambda: visible_window("Marrowick Connect"), 30, "the main window")
        x, y, w, h = geometry(main_win)
        check((w, h) == (380, 620), "main window is 380 x 620, not %dx%d" % (w, h))

        def main_rendered():
            rgb = grab(x, y, w, h, "shell-main")
            # The page's background, its ink (mark, texts, buttons) and its accent (the
            # mark's arrow, the tab underline); a blank view has only the first or none.
            return share(rgb, "#F5F7FA", 1) > 0.5 and share(rgb, "#121A2B", 2) > 0.002 \
                and share(rgb, "#17C3A2", 2) > 0.0005
        wait_for(main_rendered, 30, "the main page's colours in the main window")
        # Texts of the paired view only: the state snapshot reached the page.
        paired_texts = ("What Marrowick may do on this computer", "Disconnect this computer", "Messages")

        def main_texts():
            n = LAST_NODES[:] = atspi_texts(app.pid)
            return all(has_text(n, want) for want in paired_texts)
        wait_for(main_texts, 30, "the main page's texts in the accessibility tree")
        time.sleep(0.5)
        grab(x, y, w, h, "shell-main")  # the paired view, for people to look at

        ix, iy = session_and_stop(app, relay, "s1", pulse=True)

        # The web process ends under the pages: they are loaded again, and the indicator
        # and its Stop work as before.
        web = [pid for pid in descendants(app.pid) if process_name(pid) == "WebKitWebProces"]
        check(web, "no web process under the program")
        for pid in web:
            os.kill(pid, signal.SIGKILL)
        wait_for(lambda: "web process" in read(err_path), 30, "the line about the web process")
        lines = [l for l in read(err_path).splitlines() if "web process" in l]
        check(len(lines) == 1, "one line per ended web process: %r" % lines)
        session_and_stop(app, relay, "s2")

        iw, ih = 360, 64
        # A long reason: each Stop stays inside its window, and the main window's
        # works when clicked.
        relay.send({"t": "session", "session": "s3", "mode": "drive", "agent": "Ada", "reason": LONG_REASON})
        wait_for(lambda: visible_window("Marrowick is active"), 30, "the indicator for the long reason")

        def inside(ext, rect):
            return rect[0] <= ext[0] and ext[0] + ext[2] <= rect[0] + rect[2] \
                and rect[1] <= ext[1] and ext[1] + ext[3] <= rect[1] + rect[3]

        def stop_buttons():
            n = LAST_NODES[:] = atspi_texts(app.pid)
            if not has_text(n, "invoices-2026-march-invoices"):
                return None
            found = [ext for name, text, role, ext in n
                     if role in ("push button", "button") and (name == "Stop" or text.strip() == "Stop")
                     and ext and ext[2] > 0]
            return found if len(found) >= 2 else None
        buttons = wait_for(stop_buttons, 30, "both Stop buttons with the long reason")
        main_rect, ind_rect = (x, y, w, h), (ix, iy, iw, ih)
        in_indicator = [e for e in buttons if inside(e, ind_rect)]
        in_main = [e for e in buttons if not inside(e, ind_rect)]
        check(len(in_indicator) == 1, "the indicator's Stop inside its window: %r in %r" % (buttons, ind_rect))
        check(len(in_main) == 1 and inside(in_main[0], main_rect),
              "the main window's Stop inside the window: %r in %r" % (in_main, main_rect))
        time.sleep(0.5)
        grab(x, y, w, h, "shell-main-long")
        grab(ix, iy, iw, ih, "shell-indicator-long")
        sx, sy, sw_, sh_ = in_main[0]
        xdotool("mousemove", "--sync", str(sx + sw_ // 2), str(sy + sh_ // 2))
        xdotool("click", "1")
        stop = relay.text_frame(lambda m: m.get("t") == "stop", 15, "the stop message from the main window")
        check(stop == {"session": "s3", "t": "stop"}, "stop message %r" % stop)
        wait_for(lambda: visible_window("Marrowick is active") is None, 15, "the indicator to hide again")

        # Long unbroken names and texts in the inbox and the automations: every
        # card's and row's button stays inside the window's width. A title that is
        # a number counts as absent.
        word = "W" * 160
        relay.send({"t": "automations", "automations": [
            {"name": "auto" + word, "description": LONG_REASON, "schedule": word}]})
        relay.send({"t": "inbox", "inbox": [
            {"id": "r1", "kind": "request", "status": "open", "title": "req" + word, "body": LONG_REASON},
            {"id": "n1", "kind": "notify", "status": "open", "title": 987654321, "body": word}]})
        wanted = ("Run", "Start recording", "Not now", "Got it")

        def row_buttons():
            n = LAST_NODES[:] = atspi_texts(app.pid)
            if not (has_text(n, "Marrowick asks: reqWWW") and has_text(n, "autoWWW")):
                return None
            found = {}
            for name, text, role, ext in n:
                label = name or text.strip()
                if role in ("push button", "button") and label in wanted and ext and ext[2] > 0:
                    found[label] = ext
            return (found, n) if len(found) == len(wanted) else None
        found, nodes = wait_for(row_buttons, 30, "the inbox and automation buttons")
        for label, ext in found.items():
            check(x <= ext[0] and ext[0] + ext[2] <= x + w,
                  "%s at x %d..%d, the window %d..%d" % (label, ext[0], ext[0] + ext[2], x, x + w))
        check(not has_text(nodes, "987654321"), "a numeric title is shown as text")
        grab(x, y, w, h, "shell-main-long-inbox")
        print("ok: main page rendered, indicator shown at (%d, %d), stop sent, also after the web "
              "process ended; long texts keep every button in its window" % (ix, iy))
        return 0
    except Failure as e:
        print("FAIL:", e)
        for node in LAST_NODES:
            print("  accessible:", node)
        try:
            print("---- program stderr ----\n" + read(err_path)[-3000:])
        except (OSError, NameError):
            pass
        return 1
    finally:
        stop_program(app)
        relay.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
