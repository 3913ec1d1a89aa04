#!/usr/bin/python3
"""Fault and load tests of the real program against the fake relay.

    program_fault_test.py PROGRAM FAKE_RELAY

Needs the test desktop (DISPLAY, a session bus with the Secret Service); skips
without it. MC_LONG_TESTS=1 runs the long variants (100 reconnects, 10,000 "do"
messages, 50 MB texts, 1,000 saves under kill -9) and prints their figures.
"""
import json
import os
import queue
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROGRAM = None
FAKE_RELAY = None
LONG = os.environ.get("MC_LONG_TESTS") == "1"
TOKEN = "tok-" + "".join(random.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(32))
SCHEMA = ["xdg:schema", "com.marrowick.Connect.DeviceToken", "account", "device"]


def figure(text):
    print("FIGURE " + text, file=sys.stderr, flush=True)


class Relay:
    """The fake relay as a child process: commands in, events out."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, FAKE_RELAY], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.events = queue.Queue()
        self.all = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        ev = self.wait(lambda e: e["ev"] == "listening", 10)
        self.port = ev["port"]

    def _read(self):
        for line in self.proc.stdout:
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.all.append(ev)
            self.events.put(ev)

    def cmd(self, **c):
        self.proc.stdin.write(json.dumps(c) + "\n")
        self.proc.stdin.flush()

    def wait(self, pred, timeout):
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("fake relay: event did not come")
            try:
                ev = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if pred(ev):
                return ev

    def results(self):
        """The ids of every "result" text the program sent so far."""
        return [msg.get("id") for _, msg in self.result_messages()]

    def result_messages(self):
        """Every "result" the program sent so far, with the time it came: (t, message)."""
        out = []
        with self.lock:
            for ev in self.all:
                if ev["ev"] == "frame" and ev.get("opcode") == "text":
                    try:
                        msg = json.loads(ev["text"])
                    except ValueError:
                        continue
                    if isinstance(msg, dict) and msg.get("t") == "result":
                        out.append((ev["t"], msg))
        return out

    def texts(self):
        with self.lock:
            return [ev.get("text", "") for ev in self.all if ev["ev"] == "frame"]

    def close(self):
        try:
            self.cmd(cmd="quit")
            self.proc.wait(5)
        except Exception:
            self.proc.kill()
            self.proc.wait()


class Program:
    def __init__(self, port, home):
        self.home = home
        env = dict(os.environ)
        env["HOME"] = home
        env["XDG_CONFIG_HOME"] = os.path.join(home, "config")
        env["MARROWICK_SERVER"] = "http://127.0.0.1:%d" % port
        # A valid settings file: the token is then taken from the Secret Service.
        folder = os.path.join(home, "config", "marrowick-connect")
        os.makedirs(folder, exist_ok=True)
        # Written as the program writes it (0600), so that a round killed before its
        # first save still finds the file as it should be.
        fd = os.open(os.path.join(folder, "config.json"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"server": env["MARROWICK_SERVER"], "token": None, "org": "Test Org",
                       "switches": {"see": True, "help": True, "record": True}}, f)
        self.out = open(os.path.join(home, "output.txt"), "wb")
        self.proc = subprocess.Popen([PROGRAM], env=env, stdout=self.out, stderr=subprocess.STDOUT)

    def alive(self):
        return self.proc.poll() is None

    def fds(self):
        """Descriptors a connection could leave behind: sockets, pipes, eventfds and such.
        Files under /proc and /sys are left out: the web engine opens its memory
        monitor's files (meminfo, cgroup limits) once, some seconds after start-up."""
        return len([n for n in self.fd_names() if not n.startswith(("/proc/", "/sys/"))])

    def fd_names(self):
        names = []
        folder = "/proc/%d/fd" % self.proc.pid
        for fd in os.listdir(folder):
            try:
                names.append(os.readlink(os.path.join(folder, fd)).split(":[")[0])
            except OSError:
                pass
        return sorted(names)

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def rss_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def tree_rss_kb(self):
        """Resident memory of the program and every process under it (WebKit's web and
        network processes)."""
        parents = {}
        for name in os.listdir("/proc"):
            if name.isdigit():
                try:
                    with open("/proc/%s/stat" % name) as f:
                        parents[int(name)] = int(f.read().rsplit(")", 1)[1].split()[1])
                except (OSError, ValueError, IndexError):
                    pass
        tree, grew = {self.proc.pid}, True
        while grew:
            more = {pid for pid, parent in parents.items() if parent in tree} - tree
            tree |= more
            grew = bool(more)
        total = 0
        for pid in tree:
            try:
                with open("/proc/%d/status" % pid) as f:
                    total += next((int(l.split()[1]) for l in f if l.startswith("VmRSS:")), 0)
            except OSError:
                pass
        return total

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()

    def output(self):
        with open(os.path.join(self.home, "output.txt"), "rb") as f:
            return f.read()


def secret_tool(*args, stdin=None):
    return subprocess.run(["secret-tool", *args], input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=20)


class ProgramCase(unittest.TestCase):
    """The program against the fake relay, with the device token in the test keyring."""

    @classmethod
    def setUpClass(cls):
        # Stores a token: only in the test desktop's own keyring.
        if not os.environ.get("DISPLAY") or not os.environ.get("MC_TEST_KEYRING_PASSWORD"):
            raise unittest.SkipTest("needs the test desktop (scripts/with-desktop) and its keyring")
        if not PROGRAM or not os.access(PROGRAM, os.X_OK):
            raise unittest.SkipTest("the program is not built")
        if shutil.which("secret-tool") is None:
            raise unittest.SkipTest("secret-tool is missing")
        r = secret_tool("store", "--label=Marrowick Connect device token", *SCHEMA, stdin=TOKEN)
        if r.returncode != 0:
            raise unittest.SkipTest("cannot store the token: " + r.stderr.strip())

    @classmethod
    def tearDownClass(cls):
        secret_tool("clear", *SCHEMA)

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="mc-fault-")
        self.relay = Relay()
        self.program = None

    def tearDown(self):
        if self.program:
            self.program.stop()
        self.relay.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self):
        self.program = Program(self.relay.port, self.home)
        try:
            self.relay.wait(lambda e: e["ev"] == "frame" and '"hello"' in e.get("text", ""), 30)
        except AssertionError:
            self.program.stop()
            raise AssertionError("no hello; the program wrote:\n" +
                                 self.program.output().decode("utf-8", "replace")[-3000:])
        return self.program

    def do(self, rid, action=None):
        return json.dumps({"t": "do", "id": rid, "action": action or {"type": "windows"}})

    def wait_results(self, want, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            got = self.relay.results()
            if all(r in got for r in want):
                return got
            time.sleep(0.05)
        return self.relay.results()

    def settled(self, read, timeout=3.0):
        """A count once it stops changing (threads of a pool come and go)."""
        last, end = read(), time.monotonic() + timeout
        while time.monotonic() < end:
            time.sleep(0.3)
            now = read()
            if now == last:
                return now
            last = now
        return last


class ProgramFaults(ProgramCase):
    def test_hostile_frames_never_crash_and_the_next_do_is_answered(self):
        p = self.start()
        big = 50 * 1024 * 1024 if LONG else 4 * 1024 * 1024
        hostile = [
            "[" * 100000 + "]" * 100000,
            '{"t":"do","id":"deep","action":' + '{"a":' * 5000 + "1" + "}" * 5000 + "}",
            '{"t":"inbox","inbox":["' + "x" * big + '"]}',
            '{"t":"do","id":"num","action":{"type":"wait","ms":1e400}}',
            '{"t":"do","id":"neg","action":{"type":"scroll","lines":-99999999999999999999999}}',
            '{"t":"welcome","discovery":1e309,"switches":[true,true,true]}',
            '{"t":"session","session":123,"mode":["drive"]}',
            "\ud800 not a text",
            "",
            "null",
        ]
        for text in hostile:
            self.relay.cmd(cmd="send", text=text)
        self.relay.cmd(cmd="send_binary", hex="ff" * 1000)
        self.relay.cmd(cmd="send_binary", hex="7b2274223a22646f227d")
        # A text over the WebSocket client's message limit (16 MiB) ends that
        # connection and the program connects again: the probe is repeated until
        # one reaches a connection that answers.
        answered, end, n = None, time.monotonic() + 120, 0
        while answered is None and time.monotonic() < end and p.alive():
            n += 1
            self.relay.cmd(cmd="send", text=self.do("after-%d" % n))
            got = self.wait_results(["after-%d" % n], 5)
            answered = next((r for r in got if str(r).startswith("after-")), None)
        self.assertTrue(p.alive(), "the program ended")
        self.assertIsNotNone(answered, "no probe answered after the hostile frames")
        hellos = [t for t in self.relay.texts() if '"t":"hello"' in t]
        figure("hostile frames (%d MB text): next do answered after %d probe(s), %d connection(s)"
               % (big // (1024 * 1024), n, len(hellos)))

    def test_burst_of_do_messages_is_answered_once_each(self):
        p = self.start()
        n = 10000 if LONG else 1000
        self.relay.cmd(cmd="send", text=self.do("warm"))
        self.wait_results(["warm"], 30)
        before = self.settled(p.rss_kb)
        ids = ["b%d" % i for i in range(n)]
        for i in range(0, n, 500):
            self.relay.cmd(cmd="send_many", texts=[self.do(r) for r in ids[i:i + 500]])
        got = self.wait_results(ids, 120 if LONG else 60)
        self.assertTrue(p.alive(), "the program ended")
        missing = [r for r in ids if r not in set(got)]
        self.assertEqual(missing[:5], [], "%d of %d unanswered" % (len(missing), n))
        counts = {}
        for r in got:
            counts[r] = counts.get(r, 0) + 1
        self.assertEqual([r for r in ids if counts.get(r) != 1][:5], [])
        time.sleep(2)
        after = self.settled(p.rss_kb)
        figure("burst %d do: answered %d, rss before %d kB, after %d kB" % (n, len(set(got) & set(ids)), before, after))
        self.assertLess(after, before + 64 * 1024, "resident memory did not come back")

    def test_state_flood_keeps_memory_within_a_few_copies(self):
        p = self.start()
        self.relay.cmd(cmd="send", text=json.dumps({"t": "welcome", "org": "Test Org", "inbox": [],
                                                    "automations": []}))
        self.relay.cmd(cmd="send", text=self.do("warm"))
        self.wait_results(["warm"], 30)
        time.sleep(2)
        before = (self.settled(p.rss_kb), self.settled(p.tree_rss_kb))
        # An inbox of about 8 MB, then 200 small changes: each one publishes the whole
        # state again, inbox and all.
        item = {"id": "", "status": "open", "title": "Invoice", "body": "y" * 380}
        text = json.dumps({"t": "inbox", "inbox": [dict(item, id="m%d" % i) for i in range(20000)]})
        size_kb = len(text) // 1024
        self.relay.cmd(cmd="send", text=text)
        self.relay.cmd(cmd="send_many", texts=[
            json.dumps({"t": "automations", "automations": [{"id": "a%d" % i, "name": "Run %d" % i}]})
            for i in range(200)])
        self.relay.cmd(cmd="send", text=self.do("after"))
        peak = list(before)
        done = threading.Event()

        def sample():
            while not done.is_set():
                try:
                    peak[0] = max(peak[0], p.rss_kb())
                    peak[1] = max(peak[1], p.tree_rss_kb())
                except OSError:
                    pass
                time.sleep(0.1)
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        try:
            self.assertIn("after", self.wait_results(["after"], 400))
            time.sleep(5)  # the pages take the last state
        finally:
            done.set()
            sampler.join()
        self.assertTrue(p.alive(), "the program ended")
        after = p.rss_kb()
        figure("8 MB inbox + 200 updates (state %d kB): program %d -> peak %d kB, %d kB after, with its "
               "web processes %d -> peak %d kB" % (size_kb, before[0], peak[0], after, before[1], peak[1]))
        # Waiting publications used to hold one copy each (over 800 MB in the program,
        # 2.6 GB with the web processes), each page got the whole inbox again with every
        # small change (1-2 GB in the web process), and the program copied the inbox with
        # every publication (about 20 copies at its peak, 14 kept). Now it holds the parsed
        # inbox (2 copies) and one text of it, and at its peak also the engine's copies of
        # the script it hands each page: about 7-8 copies over the idle figure, 3 after.
        # The bounds leave room for a loaded machine.
        self.assertLess(peak[0] - before[0], 12 * size_kb, "the program holds copies of the state")
        self.assertLess(after - before[0], 6 * size_kb, "the program keeps what the state's copies left")
        self.assertLess(peak[1] - before[1] - (peak[0] - before[0]), 30 * size_kb,
                        "the pages hold more than a few copies of the state")
        self.assertLess(peak[1] - before[1], 60 * size_kb, "publications piled up in the pages")

    def test_reconnect_storm_keeps_descriptors_and_threads_flat(self):
        p = self.start()
        self.relay.cmd(cmd="send", text=self.do("first"))
        self.wait_results(["first"], 30)
        fds0, thr0 = self.settled(p.fds), self.settled(p.threads)
        names0 = p.fd_names()
        rounds = 100 if LONG else 6
        modes = ["accept_drop", "drop", "refuse401", "bad_accept", "accept_drop", "subprotocol"]
        if LONG:
            modes.append("silent")
        opens = 0
        for i in range(rounds):
            mode = modes[i % len(modes)]
            self.relay.cmd(cmd="mode", mode=mode)
            self.relay.cmd(cmd="drop")
            self.relay.wait(lambda e: e["ev"] == "tcp", 120)
            # Back to a good service: the program connects again and says hello.
            self.relay.cmd(cmd="mode", mode="accept")
            self.relay.wait(lambda e: e["ev"] == "frame" and '"hello"' in e.get("text", ""), 150)
            opens += 1
            self.assertTrue(p.alive(), "the program ended in round %d" % i)
        self.relay.cmd(cmd="send", text=self.do("last"))
        self.assertIn("last", self.wait_results(["last"], 30))
        fds1, thr1 = self.settled(p.fds), self.settled(p.threads)
        names1 = p.fd_names()
        grown = {n: (names0.count(n), names1.count(n)) for n in set(names1) if names1.count(n) > names0.count(n)}
        figure("reconnects %d: fds %d -> %d, threads %d -> %d, grown %s" % (opens, fds0, fds1, thr0, thr1, grown))
        self.assertLessEqual(fds1, fds0 + 2, "grown: %s" % grown)
        self.assertLessEqual(thr1, thr0 + 2)

    def test_token_never_in_output_settings_or_frames_but_the_hello(self):
        p = self.start()
        self.relay.cmd(cmd="send", text='{"t":"switches","switches":{"see":true,"help":false,"record":true}}')
        self.relay.cmd(cmd="send", text=self.do("x"))
        self.wait_results(["x"], 30)
        p.stop()
        self.assertNotIn(TOKEN.encode(), p.output())
        for root, _, files in os.walk(os.path.join(self.home, "config")):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    self.assertNotIn(TOKEN.encode(), f.read(), name)
        hellos = [t for t in self.relay.texts() if TOKEN in t]
        self.assertTrue(all('"t":"hello"' in t for t in hellos), "the token left in another frame")

    def test_kill_during_saves_leaves_old_or_new_settings(self):
        rounds = 1000 if LONG else 15
        path = os.path.join(self.home, "config", "marrowick-connect", "config.json")
        survived = 0
        for i in range(rounds):
            p = self.start()
            for k in range(5):
                sw = [bool((i + k) & 1), bool((i + k) & 2), bool((i + k) & 4)]
                self.relay.cmd(cmd="send", text=json.dumps({"t": "switches", "switches": sw}))
            time.sleep(random.uniform(0.0, 0.15))
            p.proc.kill()
            p.proc.wait()
            p.out.close()
            self.program = None
            if os.path.exists(path):
                st = os.stat(path)
                self.assertEqual(stat.S_IMODE(st.st_mode), 0o600, "round %d" % i)
                with open(path, "rb") as f:
                    data = f.read()
                self.assertNotIn(TOKEN.encode(), data)
                value = json.loads(data.decode("utf-8"))
                self.assertIsInstance(value, dict, "round %d" % i)
                self.assertIn("switches", value)
                survived += 1
            leftovers = [n for n in os.listdir(os.path.dirname(path)) if n != "config.json"] \
                if os.path.isdir(os.path.dirname(path)) else []
            self.assertLessEqual(len(leftovers), 1, leftovers)
        figure("kill -9 during saves: %d rounds, settings file valid in %d" % (rounds, survived))


if __name__ == "__main__":
    PROGRAM, FAKE_RELAY = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
