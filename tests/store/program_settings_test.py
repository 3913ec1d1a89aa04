#!/usr/bin/python3
"""The real program keeps its pairing whatever the settings file looks like.

    program_settings_test.py PROGRAM

Needs the test desktop (scripts/with-desktop): its display, its accessibility bus for
the pairing form, and its own keyring. The token is in that keyring before each case:
  - config.json is a symbolic link into a dotfiles folder: the program connects with
    the stored token, a "welcome" save writes through the link (which stays a link,
    its target 0600, the user's "marrowick.json.tmp-notes" beside it kept), and
    started again it is still paired;
  - the settings folder is 0775 with the user's private group (umask 002): the same;
  - config.json is not a valid settings file: the program starts unpaired; a save
    made then (a pairing whose answer carries no token) leaves the stored token in
    the keyring, and started again with the file that save wrote it is paired.
Settings that another user could have chosen, or that cannot be reached yet, are not
used: the program starts unpaired and says why on standard error, and the save of a
pairing then is refused on the page, the file and the stored token left as they are:
  - the folder is 0770 with the user's private group, and an ACL entry lets the user
    "nobody" write to it;
  - config.json is 0666;
  - the folder is a link to a volume that is not there at start; it appears before
    the pairing, and started again the program reads it and is paired.
Exits 77 (skipped) without the test desktop.
"""
import grp
import json
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "support"))
sys.path.insert(0, os.path.join(TESTS, "e2e"))
from desktop_harness import Failure, Relay, check, stop_program, visible_window, wait_for, xdotool  # noqa: E402
from e2e_test import CODE, Http, pair_form  # noqa: E402
from program_token_test import SCHEMA, SKIP, TOKEN, hello, secret_tool  # noqa: E402
sys.path.insert(0, os.path.join(TESTS, "shell"))
from shell_pages_test import atspi_texts, has_text  # noqa: E402


def private_group():
    """Whether this user's group has no other member (Debian's user private groups)."""
    me = pwd.getpwuid(os.geteuid())
    group = grp.getgrgid(os.getegid())
    others = [u for u in pwd.getpwall() if u.pw_gid == group.gr_gid and u.pw_uid != me.pw_uid]
    return not others and all(m == me.pw_name for m in group.gr_mem)


def write_settings(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


class Run:
    """The program with its settings under `home`/config, as the case laid them out."""

    def __init__(self, home, server=None):
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), GTK_THEME="Adwaita")
        env.pop("MARROWICK_SERVER", None)
        if server is not None:
            env["MARROWICK_SERVER"] = server
        self.err = open(os.path.join(home, "program.err"), "a")
        self.proc = subprocess.Popen([sys.argv[1]], env=env, stdout=subprocess.DEVNULL, stderr=self.err,
                                     start_new_session=True)

    def stop(self):
        stop_program(self.proc)
        self.err.close()


def new_case(top, homes, sub, name):
    """The home folder of the case `name`, whose program's standard error is shown when it fails."""
    print("case:", name, flush=True)
    home = os.path.join(top, sub)
    homes.append(home)
    return home


def settings_folder(home, mode=0o700):
    folder = os.path.join(home, "config", "marrowick-connect")
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, mode)
    return folder


def settings_file(home, text, folder_mode=0o700):
    """config.json with `text`, in a settings folder of `folder_mode`."""
    settings = os.path.join(settings_folder(home, folder_mode), "config.json")
    write_settings(settings, text)
    return settings


def paired_through_saves(relay, home, settings, written, name):
    """Connects with the stored token, lets a "welcome" save the settings, then starts
    again and connects once more. `written` is the file the save must reach."""
    run = Run(home)
    try:
        msg = hello(relay, 30)
        check(msg.get("token") == TOKEN, name + ": hello with another token: %r" % msg.get("token"))
        relay.send({"t": "welcome", "org": "Northwind", "switches": {"see": True, "help": False, "record": True}})
        wait_for(lambda: '"help": false' in read(written), 10, name + ": the save of the welcome")
    finally:
        run.stop()
    check(stat.S_IMODE(os.stat(written).st_mode) == 0o600, name + ": the saved file is not 0600")
    check(json.loads(read(settings)).get("token") is None, name + ": a token in the file")
    run = Run(home)
    try:
        msg = hello(relay, 30)
        check(msg.get("token") == TOKEN, name + ": started again: hello with %r" % msg.get("token"))
    finally:
        run.stop()
    check(secret_tool("lookup", *SCHEMA).stdout == TOKEN, name + ": the stored token is gone")


def pair_with_form(run, name):
    """Types the code into the pairing form of the unpaired program and presses Connect."""
    main_win = wait_for(lambda: visible_window("Marrowick Connect"), 60, name + ": the main window")
    form = wait_for(lambda: pair_form(run.proc.pid), 30, name + ": the pairing form: the program is unpaired")
    xdotool("windowactivate", "--sync", main_win)
    xdotool("mousemove", "--sync", *map(str, form["code"]))
    xdotool("click", "1")
    time.sleep(0.3)
    xdotool("type", "--delay", "40", CODE)
    wait_for(lambda: (pair_form(run.proc.pid) or {}).get("text") == CODE, 20, name + ": the typed code in the field")
    xdotool("mousemove", "--sync", *map(str, form["connect"]))
    xdotool("click", "1")


def left_alone(http, home, settings, text, name, said, refused, appear=None):
    """Starts the program over settings it must not use: unpaired, it says `said` on
    standard error; `appear` then runs, and the save of a pairing is refused on the
    page with `refused`. The file keeps `text`, the keyring the token."""
    mode = stat.S_IMODE(os.stat(settings).st_mode) if os.path.exists(settings) else None
    run = Run(home, "http://127.0.0.1:%d" % http.port)
    try:
        wait_for(lambda: pair_form(run.proc.pid), 60, name + ": the pairing form: the program is unpaired")
        if appear:
            appear()
            mode = stat.S_IMODE(os.stat(settings).st_mode)
        pair_with_form(run, name)
        wait_for(lambda: has_text(atspi_texts(run.proc.pid), refused), 20, name + ": the refused save on the page")
    finally:
        run.stop()
    check(read(settings) == text, name + ": the settings file was written over")
    check(stat.S_IMODE(os.stat(settings).st_mode) == mode, name + ": the settings file's mode changed")
    check(secret_tool("lookup", *SCHEMA).stdout == TOKEN, name + ": the stored token is gone")
    err = read(os.path.join(home, "program.err"))
    check("settings: " + said + "; the defaults apply and the file is left as it is\n" in err,
          name + ": no line on standard error saying: " + said)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    # The token is stored: only in the test desktop's own keyring.
    if not os.environ.get("DISPLAY") or not os.environ.get("MC_TEST_KEYRING_PASSWORD"):
        print("SKIP: needs the test desktop (scripts/with-desktop) and its keyring")
        return SKIP
    top = tempfile.mkdtemp(prefix="mc-settings-")
    relay = http = run = None
    homes = []
    try:
        relay = Relay()
        server = "http://127.0.0.1:%d" % relay.port
        r = secret_tool("store", "--label=Marrowick Connect device token", *SCHEMA, stdin=TOKEN)
        check(r.returncode == 0, "could not store the token: " + r.stderr)
        settings_text = json.dumps({"server": server, "token": None, "org": "Northwind"})

        name = "a settings file linked into a dotfiles folder"
        home = new_case(top, homes, "linked", name)
        folder = settings_folder(home)
        dots = os.path.join(home, "dotfiles")
        os.makedirs(dots)
        target = os.path.join(dots, "marrowick.json")
        write_settings(target, settings_text)
        settings = os.path.join(folder, "config.json")
        os.symlink("../../dotfiles/marrowick.json", settings)
        notes = target + ".tmp-notes"
        write_settings(notes, "the user's own notes")
        paired_through_saves(relay, home, settings, target, name)
        check(os.path.islink(settings), name + ": the link was replaced")
        check(read(notes) == "the user's own notes", name + ": the user's " + os.path.basename(notes) + " is gone")

        name = "a 0775 settings folder of the user's private group"
        if private_group():
            home = new_case(top, homes, "group", name)
            settings = settings_file(home, settings_text, 0o775)
            folder = os.path.dirname(settings)
            paired_through_saves(relay, home, settings, settings, name)
            check(stat.S_IMODE(os.stat(folder).st_mode) == 0o775, name + ": the folder's mode changed")
        else:
            print("case skipped (this user's group has other members):", name, flush=True)

        # The pairing answers name no token: the saves that follow have none to store.
        http = Http()
        http.op({"op": "respond", "path": "/api/pair", "status": 200, "body": json.dumps({"org": "Northwind"})})

        name = "an ACL lets another user write the settings folder of the user's private group"
        if private_group():
            home = new_case(top, homes, "acl", name)
            settings = settings_file(home, settings_text, 0o770)
            folder = os.path.dirname(settings)
            subprocess.run(["setfacl", "-m", "u:nobody:rwx", folder], check=True, timeout=30)
            said = "The settings folder %s can be written by other users" % folder
            left_alone(http, home, settings, settings_text, name, said, said)
        else:
            print("case skipped (this user's group has other members):", name, flush=True)

        name = "a settings file others can write"
        home = new_case(top, homes, "open-file", name)
        settings = settings_file(home, settings_text)
        os.chmod(settings, 0o666)
        left_alone(http, home, settings, settings_text, name,
                   "The settings file %s can be written by other users" % settings,
                   "The settings file %s was not read at start and is left as it is" % settings)

        name = "a settings folder linked to a volume that appears later"
        home = new_case(top, homes, "volume", name)
        os.makedirs(os.path.join(home, "config"))
        folder = os.path.join(home, "config", "marrowick-connect")
        mounted = os.path.join(home, "volume", "marrowick-connect")
        os.symlink(mounted, folder)
        settings = os.path.join(folder, "config.json")

        def mount():
            os.makedirs(mounted, mode=0o700)
            write_settings(os.path.join(mounted, "config.json"), settings_text)
        left_alone(http, home, settings, settings_text, name,
                   "The settings folder %s cannot be opened: No such file or directory" % folder,
                   "The settings file %s was not read at start and is left as it is" % settings, mount)
        run = Run(home)
        msg = hello(relay, 30)
        check(msg.get("token") == TOKEN, name + ": started again: hello with %r" % msg.get("token"))
        run.stop()
        run = None

        name = "a settings file linked into a volume that appears later"
        home = new_case(top, homes, "file-volume", name)
        folder = settings_folder(home)
        dots = os.path.join(home, "dots")
        os.makedirs(dots, mode=0o700)
        target = os.path.join(dots, "marrowick.json")
        settings = os.path.join(folder, "config.json")
        os.symlink(target, settings)
        left_alone(http, home, settings, settings_text, name,
                   "The settings file %s cannot be read: No such file or directory" % target,
                   "The settings file %s was not read at start and is left as it is" % settings,
                   lambda: write_settings(target, settings_text))
        check(os.path.islink(settings), name + ": the link was replaced")

        name = "an invalid settings file, then a save"
        home = new_case(top, homes, "invalid", name)
        settings = settings_file(home, json.dumps({"server": server, "switches": {"see": True}}))
        run = Run(home, "http://127.0.0.1:%d" % http.port)
        pair_with_form(run, name)
        wait_for(lambda: '"org": "Northwind"' in read(settings), 20, name + ": the save after the pairing")
        run.stop()
        run = None
        check(secret_tool("lookup", *SCHEMA).stdout == TOKEN, name + ": the save deleted the stored token")
        # The file that save wrote is valid: started again, the program is paired.
        run = Run(home, server)
        msg = hello(relay, 30)
        check(msg.get("token") == TOKEN, name + ": started again: hello with %r" % msg.get("token"))
        run.stop()
        run = None
        print("ok")
        return 0
    except Failure as e:
        print("FAIL:", e)
        for home in homes:
            err = os.path.join(home, "program.err")
            if os.path.exists(err):
                print("---- program stderr (%s) ----\n%s" % (os.path.basename(home), read(err)))
        return 1
    finally:
        if run:
            run.stop()
        if http:
            http.stop({"op": "quit"})
        if relay:
            relay.stop()
        secret_tool("clear", *SCHEMA)
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
