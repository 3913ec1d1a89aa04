#!/usr/bin/python3
"""CPU the program and its web processes use while idle, in a drive session and in a
recording, on the test desktop, against the fake relay.

    scripts/with-desktop bench/session/run.py PROGRAM [--seconds N] [--runs N] [--threads]

The program starts paired (a token in an older settings file) with the "record" switch
off, so the drive session records nothing and the requested recording (kind "request",
one frame every 2 s) is the only recording. After the pages have settled (15 s: GTK's
caret stops blinking after 10 s), each phase waits 5 s and then samples /proc for N
seconds (60 by default):

  idle       welcomed, no session (the indicator hidden)
  drive      a session in mode "drive" (the indicator shown)
  recording  a session of kind "request" (the indicator shown, frames sent)

For each phase it prints the CPU used, in % of one core, by the program ("ui") and by
WebKit's web and network processes apart, and with --threads the busiest threads.
With --runs N the phases repeat N times and the medians are printed as well.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from desktop_harness import Relay, descendants, stop_program, visible_window, wait_for  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
KINDS = {"WebKitWebProces": "web", "WebKitNetworkPr": "network"}
INDICATOR = "Marrowick is active"


def stat_fields(path):
    with open(path) as f:
        return f.read().rsplit(")", 1)[1].split()


def comm(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return "?"


def thread_ticks(pid):
    """{(process kind, thread name, tid): user + system ticks} of a process's threads."""
    kind = "ui" if pid == ROOT_PID[0] else KINDS.get(comm("/proc/%d/comm" % pid))
    out = {}
    if kind is None:  # bwrap, xdg-dbus-proxy: not ours to count
        return out
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            f = stat_fields(base + "stat")
        except (OSError, IndexError):
            continue
        out[(kind, comm(base + "comm"), int(tid))] = int(f[11]) + int(f[12])
    return out


ROOT_PID = [0]


def sample(pid, seconds):
    """CPU % of one core over `seconds`, per process kind and per thread name."""
    def snap():
        ticks = {}
        for p in descendants(pid):
            ticks.update(thread_ticks(p))
        return ticks
    t0, a = time.monotonic(), snap()
    time.sleep(seconds)
    b, t1 = snap(), time.monotonic()
    wall = t1 - t0
    kinds, threads = {}, {}
    for key, v in b.items():
        used = (v - a.get(key, 0)) / TICK / wall * 100
        kinds[key[0]] = kinds.get(key[0], 0) + used
        name = "%s/%s" % (key[0], key[1])
        threads[name] = threads.get(name, 0) + used
    return kinds, threads


def drain(relay):
    """Drops what the relay reported so far: the recording's frames would pile up."""
    relay.seen.clear()
    while not relay.events.empty():
        relay.events.get_nowait()


def report(phase, kinds, threads, show_threads):
    total = sum(kinds.values())
    print("%-10s total %6.2f %%  (%s)" % (phase, total, ", ".join(
        "%s %.2f" % (k, kinds.get(k, 0)) for k in ("ui", "web", "network"))), flush=True)
    if show_threads:
        for name, used in sorted(threads.items(), key=lambda kv: -kv[1])[:8]:
            if used >= 0.05:
                print("%12s %-40s %6.2f %%" % ("", name, used), flush=True)


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        print(__doc__)
        return 2
    program = args[0]
    seconds = float(args[args.index("--seconds") + 1]) if "--seconds" in args else 60.0
    runs = int(args[args.index("--runs") + 1]) if "--runs" in args else 1
    show_threads = "--threads" in args
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("needs the test desktop: scripts/with-desktop %s ..." % sys.argv[0])
        return 2

    home = tempfile.mkdtemp(prefix="mc-bench-session-")
    relay = Relay()
    prog = None
    figures = {}
    try:
        server = "http://127.0.0.1:%d" % relay.port
        cfg_dir = os.path.join(home, "config", "marrowick-connect")
        os.makedirs(cfg_dir, mode=0o700)
        path = os.path.join(cfg_dir, "config.json")
        with open(path, "w") as f:
            f.write('{"server": "%s", "token": "tok-bench-session", "org": "Northwind", '
                    '"switches": {"see": true, "help": true, "record": false}}' % server)
        os.chmod(path, 0o600)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(home, "config"), MARROWICK_SERVER=server,
                   HOME=home, GTK_THEME="Adwaita")
        print("load average before: %.2f %.2f %.2f" % os.getloadavg(), flush=True)
        prog = subprocess.Popen([program], env=env, start_new_session=True,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ROOT_PID[0] = prog.pid
        relay.next(lambda e: e.get("ev") == "open", 30, "the relay connection")
        relay.text_frame(lambda m: m.get("t") == "hello", 10, "hello")
        relay.send({"t": "welcome", "org": "Northwind", "inbox": [], "automations": []})
        wait_for(lambda: visible_window("Marrowick Connect"), 30, "the main window")
        time.sleep(15)

        phases = (
            ("idle", None),
            ("drive", {"t": "session", "session": "s-drive", "mode": "drive", "agent": "Ada",
                       "reason": "Filing the March invoices"}),
            ("recording", {"t": "session", "session": "s-rec", "kind": "request", "agent": "Ada",
                           "reason": "Show how you file an invoice"}),
        )
        for run in range(runs):
            for phase, message in phases:
                if message is not None:
                    relay.send(message)
                if message is None:
                    wait_for(lambda: not visible_window(INDICATOR), 30, "the indicator to hide")
                else:
                    wait_for(lambda: visible_window(INDICATOR), 30, "the indicator")
                time.sleep(5)
                drain(relay)
                kinds, threads = sample(prog.pid, seconds)
                figures.setdefault(phase, []).append(kinds)
                report(phase if runs == 1 else "%s #%d" % (phase, run + 1), kinds, threads, show_threads)
                if message is not None:
                    relay.send({"t": "end", "session": message["session"]})
                drain(relay)
        if runs > 1:
            print("medians over %d runs of %.0f s:" % (runs, seconds))
            for phase, rows in figures.items():
                med = {k: statistics.median(r.get(k, 0) for r in rows) for k in ("ui", "web", "network")}
                report(phase, med, {}, False)
        print("load average after:  %.2f %.2f %.2f" % os.getloadavg())
        return 0
    finally:
        stop_program(prog)
        relay.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
