#!/usr/bin/python3
"""A small GTK 4 form for the toolkit tests: a label, an entry and a button.

GTK 4 does not know where its window is on an X screen, so it reports every
element's extents relative to the window's own corner.

Reports on standard output, one line each (flushed at once):

  ready                   the window is shown
  entry <text>            the entry's text changed (backslash-escaped)
  clicked <button label>  the button fired

Options: --title TEXT, --quit-after SECONDS. (GTK 4 cannot ask for a position.)
"""

import argparse
import os

import gi

# Xvfb has no GPU: GTK 4's GL renderer would run in software, slow to start and
# costly beside the other tests. The accessibility tree is the same with cairo.
os.environ.setdefault("GSK_RENDERER", "cairo")

gi.require_version("Gtk", "4.0")
from gi.repository import GLib, Gtk  # noqa: E402

from app_output import escape, say  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--title", default="MC GTK4 App")
    ap.add_argument("--quit-after", type=float, default=600.0)
    args = ap.parse_args()

    loop = GLib.MainLoop()
    win = Gtk.Window(title=args.title)
    win.set_default_size(500, 300)
    win.connect("close-request", lambda w: loop.quit() or False)

    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8)
    for side in ("top", "bottom", "start", "end"):
        getattr(box, "set_margin_" + side)(16)
    box.append(Gtk.Label(label="Which order is it?"))
    entry = Gtk.Entry()
    entry.update_property([Gtk.AccessibleProperty.LABEL], ["Order number"])
    entry.connect("changed", lambda e: say("entry", escape(e.get_text())))
    box.append(entry)
    button = Gtk.Button(label="Place order")
    button.connect("clicked", lambda b: say("clicked", b.get_label()))
    box.append(button)
    win.set_child(box)
    # The entry gets the focus only from a click into it.
    win.set_focus(button)
    win.present()

    GLib.timeout_add(300, lambda: say("ready") or False)
    GLib.timeout_add(int(args.quit_after * 1000), lambda: loop.quit() or False)
    loop.run()


if __name__ == "__main__":
    main()
