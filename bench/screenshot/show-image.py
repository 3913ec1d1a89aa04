#!/usr/bin/python3
# Shows an image in an undecorated window at the top-left corner of the screen
# until the process is ended.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

win = Gtk.Window()
win.set_decorated(False)
win.add(Gtk.Image.new_from_file(sys.argv[1]))
win.move(0, 0)
win.connect("destroy", Gtk.main_quit)
win.show_all()
Gtk.main()
