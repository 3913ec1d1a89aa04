#!/usr/bin/python3
# Shows an image in an undecorated window at the top-left corner of the screen
# until the process is ended; prints "shown" once the image has been drawn.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

win = Gtk.Window()
win.set_decorated(False)
win.add(Gtk.Image.new_from_file(sys.argv[1]))
win.move(0, 0)
win.connect("destroy", Gtk.main_quit)


def painted(clock):
    # Told once a frame has been painted after the window was mapped.
    clock.disconnect(painting[0])
    GLib.timeout_add(200, lambda: print("shown", flush=True) and False)


painting = []


def mapped(*_):
    clock = win.get_frame_clock()
    painting.append(clock.connect("after-paint", painted))
    win.queue_draw()
    return False


win.connect("map-event", mapped)
win.show_all()
Gtk.main()
