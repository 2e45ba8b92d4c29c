#!/usr/bin/env python3
"""How long a stop takes: SIGTERM to the capture's exit.

The process tests check that every stop ends the capture, with its whole
teardown, and wait as long as a loaded machine needs; how long it takes is
measured here. Each run starts the capture on the built-in scenario (a DAW
playing, in real time), waits for its first audio block (the "buffers"
diag), then:

  reading    the parent reads standard output all along
  stalled    the parent never reads standard output: the stop comes once
             the pipe is full and the capture's writes wait

and sends SIGTERM, timing until the exit (the kernel's word, pidfd-free:
waitpid polled every 0.1 ms). Prints each case's median and quartiles, in
ms, with the machine's load.

    bench/stop_latency.py [--runs N] [BINARY]    (default: build/normal/quenvar-tap-sim)
"""
import argparse
import fcntl
import os
import signal
import statistics
import sys
import termios
import time

F_GETPIPE_SZ = 1032


def one_stop(binary, stalled):
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    null = os.open(os.devnull, os.O_RDONLY)
    env = {k: v for k, v in os.environ.items() if k != "QUENVAR_SIM"}
    pid = os.posix_spawn(binary, [binary], env,
                         file_actions=[(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, out_w, 1),
                                       (os.POSIX_SPAWN_DUP2, err_w, 2)])
    for fd in (null, out_w, err_w):
        os.close(fd)
    os.set_blocking(out_r, False)
    os.set_blocking(err_r, False)
    events = b""
    deadline = time.monotonic() + 60
    # Until the first audio block, reading standard output unless stalled.
    while b'"buffers"' not in events and time.monotonic() < deadline:
        try:
            events += os.read(err_r, 65536)
        except BlockingIOError:
            time.sleep(0.001)
        if not stalled:
            try:
                os.read(out_r, 1 << 20)
            except BlockingIOError:
                pass
    if stalled:
        size = fcntl.fcntl(out_r, F_GETPIPE_SZ)
        while time.monotonic() < deadline:
            unread = int.from_bytes(fcntl.ioctl(out_r, termios.FIONREAD, b"\0\0\0\0"), "little")
            if unread + 4096 > size:
                break
            time.sleep(0.001)
    begun = time.perf_counter()
    os.kill(pid, signal.SIGTERM)
    status = None
    while status is None:
        done, raw = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            status = raw
            break
        if not stalled:
            try:
                os.read(out_r, 1 << 20)
            except (BlockingIOError, OSError):
                pass
        time.sleep(0.0001)
    took = (time.perf_counter() - begun) * 1000
    for fd in (out_r, err_r):
        os.close(fd)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        sys.exit(f"stop_latency: the capture ended with status {status}")
    return took


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("binary", nargs="?", default="build/normal/quenvar-tap-sim")
    args = parser.parse_args()
    print(f"stop_latency: {args.binary}, {args.runs} runs per case, load {os.getloadavg()[0]:.1f} "
          f"on {os.cpu_count()} CPUs")
    for case in ("reading", "stalled"):
        times = sorted(one_stop(args.binary, case == "stalled") for _ in range(args.runs))
        q = statistics.quantiles(times, n=4) if len(times) > 1 else [times[0]] * 3
        print(f"  {case:8} median {statistics.median(times):7.1f} ms  quartiles {q[0]:.1f}-{q[2]:.1f}  "
              f"max {times[-1]:.1f}")
    print(f"  load at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
