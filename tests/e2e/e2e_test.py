#!/usr/bin/python3
"""The real program against a fake service, end to end, on the test desktop.

Starts the HTTP fake, the relay fake and the front that joins them on one port,
then the program with a fresh settings folder and MARROWICK_SERVER pointing at the
front, and checks:
  - a pairing code typed into the main page and sent with Connect reaches
    /api/pair as the pairing request;
  - with the service's answer the relay connects and says hello with the new token;
  - after a session, a "do" screenshot is answered with ok true and a PNG of the
    whole primary screen;
  - a long "type" in a driving session followed at once by "end" types nothing and
    is answered ok false with the stop text;
  - the token is in neither the settings file nor the program's output.

usage: e2e_test.py PROGRAM
Exits 77 (skipped) without a desktop (DISPLAY and DBUS_SESSION_BUS_ADDRESS).
"""
import base64
import binascii
import json
import os
import secrets
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from desktop_harness import (Failure, Lines, Relay, check, each_child, geometry,  # noqa: E402
                             program_apps, stop_program, visible_window, wait_for,
                             xdotool)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FAKE_HTTP = os.path.join(ROOT, "tests", "support", "fake_http.py")
FRONT = os.path.join(HERE, "fake_service.py")

SKIP = 77
CODE = "K7QF-2MPX"
ORG = "Northwind"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
LAST_NODES = []  # the last accessibility tree read, shown when a check fails


class Http(Lines):
    def __init__(self):
        super().__init__(["/usr/bin/python3", FAKE_HTTP], "fake http")
        self.port = self.next(lambda e: "port" in e, 10, "its port")["port"]

    def op(self, obj):
        self.write(obj)
        answer = self.next(lambda e: "ok" in e, 10, "the answer to " + obj["op"])
        check(answer["ok"], "fake http refused %r: %r" % (obj, answer))
        return answer


def pair_form(pid):
    """Screen centres of the code field and the Connect button of the main page, from
    the accessibility tree of the program's web processes; None until both show."""
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    found = {}
    seen = []
    typed = []

    def centre(node):
        try:
            c = node.get_component_iface()
            e = c.get_extents(Atspi.CoordType.SCREEN) if c is not None else None
        except Exception:
            return None
        if e is None or e.width <= 0 or e.height <= 0:
            return None
        return (e.x + e.width // 2, e.y + e.height // 2)

    def walk(node, depth):
        if node is None or depth > 40 or len(found) == 2:
            return
        try:
            role = node.get_role_name() or ""
            name = node.get_name() or ""
            states = node.get_state_set()
        except Exception:
            return
        showing = states is not None and states.contains(Atspi.StateType.SHOWING)
        seen.append((depth, role, name, showing))
        # Elements of the hidden view have no place on screen.
        if role == "entry" and "code" not in found:
            at = centre(node)
            if at:
                found["code"] = at
                try:
                    text = node.get_text_iface()
                    typed[:] = [text.get_text(0, text.get_character_count())] if text else []
                except Exception:
                    pass
        elif role in ("push button", "button") and name.strip() == "Connect":
            at = centre(node)
            if at:
                found["connect"] = at
        each_child(node, lambda child: walk(child, depth + 1))

    for app in program_apps(pid):
        walk(app, 0)
    LAST_NODES[:] = seen
    if found.get("code") and found.get("connect"):
        found["text"] = typed[0] if typed else None
        return found
    return None


def png_image(data):
    """Width and height of a PNG, after checking its chunks: 8-bit RGBA, and image data
    that inflates to exactly one filter byte plus width x 4 bytes per row."""
    check(data[:8] == PNG_SIGNATURE, "the screenshot is not a PNG (starts %r)" % data[:8])
    pos, chunks, idat = 8, [], b""
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        crc = data[pos + 8 + length:pos + 12 + length]
        check(len(chunk) == length and len(crc) == 4, "the PNG is cut short in %r" % kind)
        check(zlib.crc32(kind + chunk) == struct.unpack(">I", crc)[0], "bad CRC in the PNG's %r" % kind)
        chunks.append(kind)
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", chunk[:10])
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    check(chunks and chunks[0] == b"IHDR" and chunks[-1] == b"IEND", "PNG chunks %r" % chunks[:5])
    check((depth, colour) == (8, 6), "PNG is %d-bit colour type %d, not 8-bit RGBA" % (depth, colour))
    raw = zlib.decompress(idat)
    check(len(raw) == height * (1 + width * 4), "PNG image data inflates to %d bytes" % len(raw))
    return width, height


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    program = sys.argv[1]
    # Pairing stores the token: only in the test desktop's own keyring.
    if not os.environ.get("DISPLAY") or not os.environ.get("MC_TEST_KEYRING_PASSWORD"):
        print("SKIP: needs the test desktop (scripts/with-desktop) and its keyring")
        return SKIP

    token = "tok-e2e-" + secrets.token_hex(12)
    home = tempfile.mkdtemp(prefix="mc-e2e-")
    out_path = os.path.join(home, "program.out")
    err_path = os.path.join(home, "program.err")
    relay = http = front = app = None
    try:
        relay = Relay()
        http = Http()
        front = Lines(["/usr/bin/python3", FRONT, "--relay", str(relay.port), "--http", str(http.port)],
                      "front")
        port = front.next(lambda e: "port" in e, 10, "its port")["port"]
        server = "http://127.0.0.1:%d" % port
        http.op({"op": "respond", "path": "/api/pair", "status": 200,
                 "body": json.dumps({"token": token, "org": ORG})})

        config_home = os.path.join(home, "config")
        os.makedirs(config_home)
        settings = os.path.join(config_home, "marrowick-connect", "config.json")
        env = dict(os.environ, XDG_CONFIG_HOME=config_home, MARROWICK_SERVER=server,
                   HOME=home, GTK_THEME="Adwaita")
        with open(out_path, "w") as out, open(err_path, "w") as err:
            app = subprocess.Popen([program], env=env, stdout=out, stderr=err, start_new_session=True)

        # Unpaired: no relay connection until the pairing is done.
        main_win = wait_for(lambda: visible_window("Marrowick Connect"), 30, "the main window")
        form = wait_for(lambda: pair_form(app.pid), 30, "the pairing form in the main page")
        check(not any(e.get("route") == "relay" for e in front.seen + list(front.events.queue)),
              "the relay was tried before pairing")

        # Type the code and press Connect.
        xdotool("windowactivate", "--sync", main_win)
        cx, cy = form["code"]
        xdotool("mousemove", "--sync", str(cx), str(cy))
        xdotool("click", "1")
        time.sleep(0.3)
        xdotool("type", "--delay", "40", CODE)
        # A slow web process (a loaded machine, the sanitizer build) takes the keys later
        # than a click that follows at once.
        wait_for(lambda: (pair_form(app.pid) or {}).get("text") == CODE, 20, "the typed code in the field")
        bx, by = form["connect"]
        xdotool("mousemove", "--sync", str(bx), str(by))
        xdotool("click", "1")

        # The pairing request.
        front.next(lambda e: e.get("path") == "/api/pair", 20, "the pairing request")

        def pair_requests():
            reqs = http.op({"op": "requests"})["requests"]
            return [r for r in reqs if r["path"].split("?")[0] == "/api/pair"]
        reqs = wait_for(pair_requests, 10, "the pairing request to be recorded")
        check(len(reqs) == 1, "one pairing request, not %d" % len(reqs))
        req = reqs[0]
        check(req["method"] == "POST", "pairing is a POST, not %s" % req["method"])
        headers = {k.lower(): v for k, v in req["headers"]}
        check(headers.get("content-type", "").startswith("application/json"),
              "pairing body sent as JSON: %r" % headers.get("content-type"))
        check("authorization" not in headers, "pairing carries no authorization")
        body = json.loads(req["body"])
        check(body.get("code") == CODE, "pairing code %r, typed %r" % (body.get("code"), CODE))
        check(body.get("kind") == "desktop" and body.get("build") == "desktop",
              "pairing kind/build: %r" % body)
        check(isinstance(body.get("name"), str) and body["name"],
              "pairing names the computer: %r" % body)
        check(isinstance(body.get("platform"), str) and body["platform"],
              "pairing names the platform: %r" % body)
        check(set(body) == {"build", "code", "kind", "name", "platform"}, "pairing fields %r" % sorted(body))

        # The relay connects on the same address and says hello with the new token.
        opened = relay.next(lambda e: e.get("ev") == "open", 30, "the relay connection")
        req_ev = relay.next(lambda e: e.get("ev") == "request", 1, "the upgrade request")
        check(req_ev["path"].split("?")[0] == "/relay", "relay path %r" % req_ev["path"])
        hello = relay.text_frame(lambda m: m.get("t") == "hello", 10, "hello")
        check(hello.get("token") == token, "hello carries the paired token")
        check(hello.get("version") == 1, "hello carries version 1: %r" % hello.get("version"))
        check(hello.get("kind") == "desktop", "hello kind %r" % hello.get("kind"))

        relay.send({"t": "welcome", "org": ORG, "inbox": [], "automations": []})
        relay.send({"t": "session", "session": "s-e2e", "mode": "observe", "agent": "Ada",
                    "reason": "Checking the screen"})
        relay.send({"t": "do", "id": "r1", "action": {"type": "screenshot"}})
        result = relay.text_frame(lambda m: m.get("t") == "result" and m.get("id") == "r1", 30,
                                  "the screenshot result")
        check(result.get("ok") is True, "screenshot failed: %r" % result.get("error"))
        data = result.get("data") or {}
        check(isinstance(data.get("png"), str), "result data has a png: %r" % sorted(data))
        check(set(data) == {"height", "note", "png", "width"}, "screenshot keys %r" % sorted(data))
        check(data["note"] == "Point targets use these pixel coordinates.", "note %r" % data["note"])
        try:
            png = base64.b64decode(data["png"], validate=True)
        except binascii.Error as e:
            raise Failure("the png is not plain base64: %s" % e)
        width, height = png_image(png)
        screen = xdotool("getdisplaygeometry").split()
        sw, sh = int(screen[0]), int(screen[1])
        check((width, height) == (sw, sh), "PNG is %dx%d, the screen %dx%d" % (width, height, sw, sh))
        check((data.get("width"), data.get("height")) == (width, height),
              "result says %rx%r, PNG is %dx%d" % (data.get("width"), data.get("height"), width, height))

        # A long type followed at once by "end" types nothing: the job looks at the live
        # session before its first keystroke and, having sent none, answers as a request
        # after the end does.
        relay.send({"t": "session", "session": "s-drive", "mode": "drive", "agent": "Ada",
                    "reason": "Typing"})
        relay.send({"t": "do", "id": "r2", "action": {"type": "type", "text": "x" * 3000}})
        relay.send({"t": "end", "session": "s-drive"})
        typed = relay.text_frame(lambda m: m.get("t") == "result" and m.get("id") == "r2", 30,
                                 "the long type's result")
        check(typed.get("ok") is False and typed.get("error") == "No session",
              "a long type ended at once: %r" % typed)

        # The token stays out of the settings file and the program's output.
        check(os.path.exists(settings), "the pairing saved the settings file")
        with open(settings, encoding="utf-8", errors="replace") as f:
            saved = f.read()
        check(token not in saved, "the token is in the settings file")
        check(json.loads(saved).get("org") == ORG, "the settings file keeps the organisation")
        time.sleep(0.5)
        for path in (out_path, err_path):
            with open(path, encoding="utf-8", errors="replace") as f:
                check(token not in f.read(), "the token is in the program's " + os.path.basename(path))

        print("ok: paired with %s, relay hello, screenshot %dx%d (%d bytes of PNG)"
              % (CODE, width, height, len(png)))
        return 0
    except Failure as e:
        print("FAIL:", e)
        for node in LAST_NODES:
            print("  accessible:", node)
        for path in (out_path, err_path):
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()[-4000:]
                print("---- program %s ----\n%s" % (os.path.basename(path), text.replace(token, "<token>")))
            except OSError:
                pass
        return 1
    finally:
        stop_program(app)
        if relay is not None:
            relay.stop({"cmd": "quit"})
        if http is not None:
            http.stop({"op": "quit"})
        if front is not None:
            front.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
