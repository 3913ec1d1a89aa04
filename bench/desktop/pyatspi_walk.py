#!/usr/bin/python3
"""The anchor for the snapshot goal: a pyatspi walk of the active window reading
what the snapshot reads (screen extents, name, description, role name, text or
value, children), pre-order, at most 400 nodes and depth 30.

  pyatspi_walk.py [RUNS] [--separate]   prints "nodes <n>" and "ms <median> <min> <max>"

By default the extents are one read per node (the anchor's cheapest form);
--separate reads position and size as two reads, as the program's walk names them.
"""
import sys
import time

import pyatspi

MAX_NODES = 400
MAX_DEPTH = 30


def active_window():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None:
            continue
        for win in app:
            if win is not None and win.getState().contains(pyatspi.STATE_ACTIVE):
                return win
    return None


SEPARATE = "--separate" in sys.argv


def walk(obj, depth, nodes):
    if len(nodes) >= MAX_NODES or depth > MAX_DEPTH or obj is None:
        return
    ifaces = obj.get_interfaces()
    ext = None
    if "Component" in ifaces:
        comp = obj.queryComponent()
        if SEPARATE:
            ext = (comp.getPosition(pyatspi.DESKTOP_COORDS), comp.getSize())
        else:
            ext = comp.getExtents(pyatspi.DESKTOP_COORDS)
    name = obj.name
    desc = obj.description
    role = obj.getRoleName()
    value = ""
    if "Text" in ifaces:
        value = obj.queryText().getText(0, -1)
    elif "Value" in ifaces:
        value = str(obj.queryValue().currentValue)
    nodes.append((role, name, desc, value, depth, ext))
    for child in obj:
        walk(child, depth + 1, nodes)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    runs = int(args[0]) if args else 5
    win = active_window()
    if win is None:
        print("no active window")
        return 1
    times = []
    count = 0
    for _ in range(runs):
        t0 = time.perf_counter()
        nodes = []
        walk(win, 0, nodes)
        times.append((time.perf_counter() - t0) * 1000)
        count = len(nodes)
    times.sort()
    print("nodes %d" % count)
    print("ms %.3f %.3f %.3f" % (times[len(times) // 2], times[0], times[-1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
