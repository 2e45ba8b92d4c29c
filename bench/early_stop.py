#!/usr/bin/env python3
"""How long after it is spawned a stop can still be lost.

A parent that starts the capture with SIGINT and SIGTERM ignored (as a
background job of a non-interactive shell does) passes that disposition
through exec; a stop sent before the process has set them back to their
default action is discarded. This spawns the binary that way (posix_spawn,
which returns once the new program runs), sends SIGINT after each delay, and
counts the processes still running 2 s later: the stops that were lost.

    bench/early_stop.py [--trials N] [--delays MS,MS,...] BINARY [ARGUMENTS...]

The binary must run until stopped (quenvar-tap-sim with its built-in
scenario; quenvar-tap with a server and something to capture, e.g. inside
the subshell of docs/pipewire.md "A real capture on a private headless server").
"""
import argparse
import os
import signal
import sys
import time


def lost_stops(command, trials, delay_ms):
    lost = 0
    for _ in range(trials):
        null = os.open(os.devnull, os.O_RDWR)
        pid = os.posix_spawn(command[0], command, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1),
                                           (os.POSIX_SPAWN_DUP2, null, 2)])
        until = time.perf_counter() + delay_ms / 1000
        while time.perf_counter() < until:
            pass
        os.kill(pid, signal.SIGINT)
        os.close(null)
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                break
            time.sleep(0.01)
        else:
            lost += 1
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    return lost


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--trials", type=int, default=40)
    parser.add_argument("--delays", default="0,0.5,1,2,3,5")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    if not options.command:
        parser.print_usage(sys.stderr)
        return 2
    trials = options.trials
    delays = [float(d) for d in options.delays.split(",")]
    # The disposition the child inherits.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    for delay in delays:
        lost = lost_stops(options.command, trials, delay)
        print(f"SIGINT {delay:4.1f} ms after spawn: {lost}/{trials} lost", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
