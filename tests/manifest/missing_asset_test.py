#!/usr/bin/python3
"""The asset step fails, naming the file, when the front-end folder lacks one of the
files it embeds, and leaves no generated source behind.

usage: missing_asset_test.py EMBED_ASSETS_PY UI_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    script, ui = sys.argv[1], sys.argv[2]
    names = subprocess.run([sys.executable, script, "--list"], capture_output=True, text=True,
                           check=True).stdout.strip().split(";")
    if len(names) != 9:
        print("FAIL: expected nine assets, got %r" % names)
        return 1
    failures = []
    with tempfile.TemporaryDirectory(prefix="mc-assets-") as tmp:
        for gone in names:
            folder = os.path.join(tmp, "ui-" + gone)
            os.makedirs(folder)
            for name in names:
                if name != gone:
                    shutil.copy(os.path.join(ui, name), folder)
            out = os.path.join(tmp, gone + ".cpp")
            r = subprocess.run([sys.executable, script, "--ui", folder, "--work",
                                os.path.join(tmp, "work"), "--out", out],
                               capture_output=True, text=True, timeout=60)
            if r.returncode == 0:
                failures.append("%s missing: the step succeeded" % gone)
            elif "ui/%s is missing" % gone not in r.stderr:
                failures.append("%s missing: the error does not name it: %r" % (gone, r.stderr))
            if os.path.exists(out):
                failures.append("%s missing: a source was written" % gone)
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print("ok: each of the %d files, when missing, fails the step by name" % len(names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
