#!/usr/bin/env python3
"""Mute commands in bursts: how late the answers come, how long a stop takes.

A parent that toggles muting quickly (a user tapping the meter's mute key)
writes "mute 1" and "mute 0" lines at a steady rate. For each rate, each
trial starts the capture, waits for "started", writes alternating lines
(the first and last "mute 1") for a random 0.5-2 s, and then either
  answers: waits for every "mute 1" to be answered and reports the time from
           the last line to the last answer, then stops it; or
  stop:    sends SIGTERM right after the last line and reports the time until
           the process has exited (status 0 expected).
Prints the median, the 95th percentile and the maximum of each, in seconds.

    bench/mute_burst.py [--trials N] [--rates HZ,HZ] BINARY [ARGUMENTS...]

BINARY: quenvar-tap-sim (its built-in scenario), or quenvar-tap with a
server and a source to capture (e.g. --target spotify inside the subshell of
docs/pipewire.md "A real capture on a private headless server").
"""
import argparse
import json
import random
import signal
import statistics
import subprocess
import sys
import threading
import time


class Capture:
    def __init__(self, command):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, bufsize=0)
        self.lock = threading.Condition()
        self.started = False
        self.answers = 0
        self.last_answer = 0.0
        threading.Thread(target=self._drain, daemon=True).start()
        threading.Thread(target=self._events, daemon=True).start()

    def _drain(self):
        while self.process.stdout.read(65536):
            pass

    def _events(self):
        for line in self.process.stderr:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                if event.get("event") == "started":
                    self.started = True
                elif event.get("event") == "mute":
                    self.answers += 1
                    self.last_answer = time.monotonic()
                self.lock.notify_all()

    def wait(self, condition, seconds):
        with self.lock:
            return self.lock.wait_for(condition, seconds)

    def send(self, line):
        self.process.stdin.write(line.encode() + b"\n")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        sent = time.monotonic()
        status = self.process.wait(30)
        return time.monotonic() - sent, status


def burst(capture, rate, seconds):
    lines = max(1, int(rate * seconds)) | 1  # odd: the last line is "mute 1"
    next_line = time.monotonic()
    for i in range(lines):
        capture.send("mute 1" if i % 2 == 0 else "mute 0")
        next_line += 1.0 / rate
        time.sleep(max(0.0, next_line - time.monotonic()))
    return (lines + 1) // 2, time.monotonic()


def trial(command, rate, mode):
    capture = Capture(command)
    if not capture.wait(lambda: capture.started, 30):
        capture.process.kill()
        raise SystemExit("no started event from " + " ".join(command))
    switch_ons, last_line = burst(capture, rate, random.uniform(0.5, 2.0))
    if mode == "answers":
        if not capture.wait(lambda: capture.answers >= switch_ons, 30):
            raise SystemExit("%d answers of %d" % (capture.answers, switch_ons))
        result = max(0.0, capture.last_answer - last_line)
        capture.stop()
        return result
    took, status = capture.stop()
    if status != 0:
        raise SystemExit("exit status %d after SIGTERM" % status)
    return took


def summary(values):
    values = sorted(values)
    p95 = values[min(len(values) - 1, int(round(0.95 * (len(values) - 1))))]
    return "median %.3f  p95 %.3f  max %.3f" % (statistics.median(values), p95, values[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--trials", type=int, default=10)
    parser.add_argument("--rates", default="10,50")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    if not options.command:
        parser.print_usage(sys.stderr)
        return 2
    for rate in [int(r) for r in options.rates.split(",")]:
        for mode in ("answers", "stop"):
            values = [trial(options.command, rate, mode) for _ in range(options.trials)]
            label = "last line -> last answer" if mode == "answers" else "SIGTERM -> exit"
            print("%3d lines/s  %-24s %s  (%d trials)" % (rate, label, summary(values), options.trials), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
