#!/usr/bin/python3
"""A small GTK 3 window for the real-desktop tests and benchmarks.

It shows a pattern of four coloured blocks, a status label, an entry, two buttons
and a scrolled list of rows ending in a far button, and reports on standard output,
one line each (flushed at once):

  geometry <name> <x> <y> <w> <h>  where a widget is, in root pixels (before
                                 "ready"; names: pattern, entry, Alpha, Beta, scroller)
  ready <x> <y>                  the window is mapped; x, y = the pattern's top-left
                                 corner in root coordinates
  clicked <button label>         a button fired
  entry <text>                   the entry's text changed (backslash-escaped)
  scrolled <value>               the list's vertical position changed
  far-visible                    the far button came into view
  double-click                   a button got a double-click

Options: --title TEXT, --rows N (rows in the list), --class NAME (WM_CLASS class),
--csd (the window draws its own title bar and shadow),
--x X --y Y (where the window asks to be placed), --quit-after SECONDS.
"""

import argparse

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

from app_output import escape, say  # noqa: E402

# The pattern: four blocks of 40 x 30 pixels, left to right, top row then bottom row.
PATTERN_BLOCK_W = 40
PATTERN_BLOCK_H = 30
PATTERN_COLOURS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--title", default="MC Test App")
    ap.add_argument("--rows", type=int, default=60)
    ap.add_argument("--class", dest="wm_class", default="McTestApp")
    ap.add_argument("--x", type=int, default=100)
    ap.add_argument("--y", type=int, default=80)
    ap.add_argument("--quit-after", type=float, default=600.0)
    ap.add_argument("--csd", action="store_true")
    args = ap.parse_args()

    GLib.set_prgname(args.wm_class.lower())
    Gdk.set_program_class(args.wm_class)

    win = Gtk.Window(title=args.title)
    if args.csd:
        bar = Gtk.HeaderBar(title=args.title)
        bar.set_show_close_button(True)
        win.set_titlebar(bar)
    win.set_default_size(520, 640)
    win.move(args.x, args.y)
    win.connect("destroy", Gtk.main_quit)

    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
    box.set_border_width(8)
    win.add(box)

    # The pattern is drawn by CSS so the test needs no drawing library.
    css = Gtk.CssProvider()
    css.load_from_data("".join(
        ".mc-block-%d { background-color: rgb(%d,%d,%d); }" % (i, r, g, b)
        for i, (r, g, b) in enumerate(PATTERN_COLOURS)).encode())
    Gtk.StyleContext.add_provider_for_screen(
        Gdk.Screen.get_default(), css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
    pattern = Gtk.Grid()
    pattern.set_halign(Gtk.Align.START)
    for i in range(len(PATTERN_COLOURS)):
        block = Gtk.Box()
        block.set_size_request(PATTERN_BLOCK_W, PATTERN_BLOCK_H)
        block.get_style_context().add_class("mc-block-%d" % i)
        pattern.attach(block, i % 2, i // 2, 1, 1)
    box.pack_start(pattern, False, False, 0)

    status = Gtk.Label(label="Status: idle")
    status.set_halign(Gtk.Align.START)
    box.pack_start(status, False, False, 0)

    entry = Gtk.Entry()
    entry.get_accessible().set_name("Message")
    entry.connect("changed", lambda e: say("entry", escape(e.get_text())))
    box.pack_start(entry, False, False, 0)

    def on_click(button):
        status.set_text("Status: clicked " + button.get_label())
        say("clicked", button.get_label())

    def on_press(button, event):
        if event.type == Gdk.EventType._2BUTTON_PRESS:
            say("double-click")
        return False

    named = {"pattern": pattern, "entry": entry}
    buttons = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=6)
    for label in ("Alpha", "Beta"):
        b = Gtk.Button(label=label)
        b.connect("clicked", on_click)
        b.connect("button-press-event", on_press)
        buttons.pack_start(b, False, False, 0)
        named[label] = b
    box.pack_start(buttons, False, False, 0)

    scroller = Gtk.ScrolledWindow()
    scroller.set_min_content_height(300)
    scroller.set_vexpand(True)
    rows = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=2)
    for i in range(1, args.rows + 1):
        row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=4)
        row.pack_start(Gtk.Label(label="Row %d" % i), False, False, 0)
        check = Gtk.CheckButton(label="Pick %d" % i)
        row.pack_start(check, False, False, 0)
        rows.pack_start(row, False, False, 0)
    far = Gtk.Button(label="Far Button")
    far.connect("clicked", on_click)
    rows.pack_start(far, False, False, 0)
    scroller.add(rows)
    box.pack_start(scroller, True, True, 0)
    named["scroller"] = scroller

    adj = scroller.get_vadjustment()
    far_seen = [False]

    def on_scroll(a):
        say("scrolled", int(a.get_value()))
        alloc = far.get_allocation()
        if not far_seen[0] and alloc.y + alloc.height <= a.get_value() + a.get_page_size():
            far_seen[0] = True
            say("far-visible")

    adj.connect("value-changed", on_scroll)

    def root_rect(widget):
        # In root-window (device) pixels: GTK's own units are those divided by its scale.
        k = win.get_scale_factor()
        _, ox, oy = win.get_window().get_origin()
        wx, wy = widget.translate_coordinates(win, 0, 0)
        alloc = widget.get_allocation()
        return k * (ox + wx), k * (oy + wy), k * alloc.width, k * alloc.height

    def announce():
        if pattern.get_window() is None:
            return True
        for name, widget in named.items():
            say("geometry", name, *root_rect(widget))
        x, y, _, _ = root_rect(pattern)
        say("ready", x, y)
        return False

    def on_map(widget, event):
        # Give the window manager and the first draw a moment.
        GLib.timeout_add(300, announce)
        return False

    win.connect("map-event", on_map)
    GLib.timeout_add(int(args.quit_after * 1000), Gtk.main_quit)
    win.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
