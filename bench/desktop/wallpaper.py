#!/usr/bin/python3
"""Shows a picture over the whole screen as the desktop's background (a window of
the desktop type, kept below every other window): wallpaper.py FILE"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GdkPixbuf, GLib, Gtk  # noqa: E402

win = Gtk.Window()
win.set_type_hint(Gdk.WindowTypeHint.DESKTOP)
win.set_decorated(False)
win.set_keep_below(True)
screen = win.get_screen()
win.move(0, 0)
win.set_default_size(screen.get_width(), screen.get_height())
pix = GdkPixbuf.Pixbuf.new_from_file_at_scale(sys.argv[1], screen.get_width(), screen.get_height(), False)
win.add(Gtk.Image.new_from_pixbuf(pix))
win.connect("destroy", Gtk.main_quit)
win.connect("map-event", lambda *a: (print("ready", flush=True), False)[1])
GLib.timeout_add(600000, Gtk.main_quit)
win.show_all()
Gtk.main()
