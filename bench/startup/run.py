#!/usr/bin/python3
"""Start-up and idle figures of the program beside a bare WebKitGTK window.

    bench/startup/run.py BUILD_DIR [--runs N]

Run it on a desktop (scripts/with-desktop). The two sides take turns, run by run, in
a temporary home that is removed afterwards. For each side and run: the time from the
process start to the first get_state answer (program) or DOMContentLoaded (bare
window); then the resident (RSS) and proportional (PSS) memory of the process and
of WebKit's web and network processes after 15 s (past GTK's 10 s caret-blink timeout: a focused
text field blinks until then), and the CPU time each uses over the next 5 idle seconds.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tests", "support"))
from desktop_harness import descendants  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def memory_kb(pid):
    """Resident and proportional set size: PSS shares each library page among the
    processes that map it, so a side's PSS total does not count shared pages twice."""
    rss = pss = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def cpu_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            parts = f.read().rsplit(")", 1)[1].split()
        return int(parts[11]) + int(parts[12])
    except OSError:
        return 0


def measure(cmd, env, settle=15):
    t0 = time.monotonic() * 1000
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    line = p.stdout.readline().split()
    ready = float(line[1]) - t0 if len(line) == 2 and line[0] == "READY" else float("nan")
    time.sleep(settle)
    procs = [q for q in descendants(p.pid) if name(q) not in ("bwrap", "xdg-dbus-proxy")]
    rss, pss = {}, {}
    for q in procs:
        n = {"WebKitWebProces": "web", "WebKitNetworkPr": "network"}.get(name(q), "ui" if q == p.pid else name(q))
        r, ps = memory_kb(q)
        rss[n] = rss.get(n, 0) + r
        pss[n] = pss.get(n, 0) + ps
    c0 = {q: cpu_ticks(q) for q in procs}
    time.sleep(5)
    busy = {}
    for q in procs:
        n = {"WebKitWebProces": "web", "WebKitNetworkPr": "network"}.get(name(q), "ui" if q == p.pid else name(q))
        busy[n] = busy.get(n, 0) + (cpu_ticks(q) - c0[q]) / TICK / 5 * 100
    p.kill()
    p.wait()
    return ready, rss, pss, busy


def summary(key, rs):
    times = [r[0] for r in rs]
    print("%-32s start-up median %7.1f ms (min %.1f, max %.1f)" %
          (key, statistics.median(times), min(times), max(times)))
    for label, index in (("RSS", 1), ("PSS", 2)):
        mem = {}
        for r in rs:
            for k, v in r[index].items():
                mem.setdefault(k, []).append(v)
        print("%-32s idle %s MB: %s; total %.1f" % (
            "", label, ", ".join("%s %.1f" % (k, statistics.median(v) / 1024) for k, v in sorted(mem.items())),
            sum(statistics.median(v) for v in mem.values()) / 1024))
    cpu = {}
    for r in rs:
        for k, v in r[3].items():
            cpu.setdefault(k, []).append(v)
    print("%-32s idle CPU %%: %s" % ("", ", ".join("%s %.2f" % (k, statistics.median(v))
                                                  for k, v in sorted(cpu.items()))))


def main():
    build = sys.argv[1]
    runs = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 3
    sides = {
        "bare window": [os.path.join(build, "bench/startup/bench_startup_bare")],
        "program": [os.path.join(build, "bench/startup/bench_startup_probe")],
    }
    variants = [("", {}), (" (no compositing)", {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"})]
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    results = {}
    with tempfile.TemporaryDirectory(prefix="mc-bench-home-") as home:
        base_env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        MARROWICK_SERVER="http://127.0.0.1:9")
        for suffix, extra in variants:
            env = dict(base_env, **extra)
            # The sides take turns run by run, so a change of load or a warming cache
            # falls on both alike.
            for _ in range(runs):
                for side, cmd in sides.items():
                    results.setdefault(side + suffix, []).append(measure(cmd, env))
    for key, rs in results.items():
        summary(key, rs)
    print("load average after:  %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
