"""The report lines of the test windows on standard output."""

import sys


def say(*words):
    """One line, flushed at once: the tests wait for it."""
    sys.stdout.write(" ".join(str(w) for w in words) + "\n")
    sys.stdout.flush()


def escape(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n")
