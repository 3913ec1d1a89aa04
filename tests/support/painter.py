#!/usr/bin/python3
"""A borderless window in one solid colour above everything in a corner of the
screen, for tests that look at what a screenshot shows.

    painter.py X Y WIDTH HEIGHT

Driven through its standard streams: it writes "ready" once it is on the screen; a
line "R G B" (0 to 255 each) paints it in that colour and raises it, and it writes
"painted" once that colour has been drawn.
"""
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


class Painter:
    def __init__(self, x, y, width, height):
        self.word = "ready"  # what to write once the colour is drawn
        self.told = False
        self.buffer = b""
        self.css = Gtk.CssProvider()
        self.win = Gtk.Window(type=Gtk.WindowType.POPUP)
        self.win.get_style_context().add_provider(self.css, Gtk.STYLE_PROVIDER_PRIORITY_USER)
        self.colour((255, 255, 255))
        self.win.move(x, y)
        self.win.set_default_size(width, height)
        self.win.connect("realize", self.realized)
        self.win.show_all()
        GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, self.read)

    def colour(self, rgb):
        self.css.load_from_data(("window { background-color: rgb(%d, %d, %d); }" % rgb).encode())

    def realized(self, win):
        win.get_frame_clock().connect("after-paint", self.painted)

    def say(self, word):
        sys.stdout.write(word + "\n")
        sys.stdout.flush()

    def painted(self, _clock):
        if not self.told:
            self.told = True
            # After this frame has gone to the X server.
            GLib.idle_add(self.drawn)

    def drawn(self):
        self.say(self.word)
        return False

    def read(self, _channel, condition):
        data = os.read(0, 4096) if condition & GLib.IO_IN else b""
        if not data:
            Gtk.main_quit()
            return False
        self.buffer += data
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            parts = line.split()
            if len(parts) == 3:
                self.colour(tuple(int(p) for p in parts))
                self.word = "painted"
                self.told = False
                self.win.get_window().raise_()
                self.win.queue_draw()
        return True


def main():
    x, y, width, height = (int(a) for a in sys.argv[1:5])
    Painter(x, y, width, height)
    Gtk.main()


if __name__ == "__main__":
    main()
