#!/usr/bin/python3
"""A small Qt 5 Widgets form for the toolkit tests: a labelled line edit and a button.

Reports on standard output, one line each (flushed at once):

  ready <x> <y> <w> <h>   the window is shown; its client area in root pixels
  entry <text>            the field's text changed (backslash-escaped)
  clicked <button label>  the button fired

Options: --title TEXT, --x X --y Y (where the window asks to be placed),
--quit-after SECONDS.
"""

import argparse
import sys

from PyQt5.QtCore import QTimer
from PyQt5.QtWidgets import QApplication, QFormLayout, QLineEdit, QPushButton, QWidget

from app_output import escape, say


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--title", default="MC Qt App")
    ap.add_argument("--x", type=int, default=120)
    ap.add_argument("--y", type=int, default=90)
    ap.add_argument("--quit-after", type=float, default=600.0)
    args = ap.parse_args()

    app = QApplication([sys.argv[0]])
    win = QWidget()
    win.setWindowTitle(args.title)
    form = QFormLayout(win)
    field = QLineEdit()
    field.textChanged.connect(lambda t: say("entry", escape(t)))
    form.addRow("Customer name", field)
    button = QPushButton("Save customer")
    button.clicked.connect(lambda: say("clicked", button.text()))
    form.addRow(button)
    win.resize(420, 160)
    win.move(args.x, args.y)
    win.show()
    # The field gets the focus only from a click into it.
    button.setFocus()

    def report():
        g = win.geometry()
        say("ready", g.x(), g.y(), g.width(), g.height())

    QTimer.singleShot(300, report)
    QTimer.singleShot(int(args.quit_after * 1000), app.quit)
    sys.exit(app.exec_())


if __name__ == "__main__":
    main()
