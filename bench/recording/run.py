#!/usr/bin/python3
"""A requested recording of a busy 1920x1080 screen (the test desktop's) to a service
that reads at a fixed slow rate: how far the program's memory grows, how many frames
get through, what the kernel holds for the connection, and how long a "wait" asked
for at the end takes to be answered.

    scripts/with-desktop /usr/bin/python3 bench/recording/run.py PROGRAM [--seconds 80] [--rate 49152]

The service is the fake relay (tests/support/fake_relay.py) reading --rate bytes a
second; the run is the one of tests/e2e/recording_test.py's slow link, longer.
"""
import argparse
import os
import shutil
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import recording_test  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--seconds", type=int, default=80)
    parser.add_argument("--rate", type=int, default=recording_test.SLOW_RATE)
    args = parser.parse_args()
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        raise SystemExit("run it inside scripts/with-desktop")
    home = tempfile.mkdtemp(prefix="mc-bench-recording-")
    try:
        f = recording_test.slow_link_run(args.program, home, args.seconds, args.rate, answer_limit=120)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    mb = lambda kb: kb / 1024  # noqa: E731
    step = max(1, len(f["samples"]) // 10)
    print("service reads %d B/s for %d s; load average %s"
          % (args.rate, args.seconds, open("/proc/loadavg").read().split()[:3]))
    print("  program RSS: %.1f MB at the first frame, peak %.1f MB (+%.1f MB), %.1f MB at the end"
          % (mb(f["base_kb"]), mb(f["peak_kb"]), mb(f["peak_kb"] - f["base_kb"]), mb(f["end_kb"])))
    print("  RSS over time (s: MB): " + ", ".join("%d: %.0f" % (t, mb(kb)) for t, kb in f["samples"][::step]))
    seqs = f["seqs"]
    print("  frames read: %d (seq %s), numbered without gaps: %s"
          % (len(seqs), "%d..%d" % (seqs[0], seqs[-1]) if seqs else "-", seqs == list(range(len(seqs)))))
    print("  kernel send queue of the connection before the request: %s bytes" % f["send_queue"])
    print("  \"wait\" answered after: %s" % ("%.1f s" % f["answer_s"] if f["answer_s"] is not None
                                            else "not within 120 s"))


if __name__ == "__main__":
    main()
