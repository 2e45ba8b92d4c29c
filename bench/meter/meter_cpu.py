#!/usr/bin/env python3
"""What live metering costs: quenvar-meter's CPU while it meters the simulated
system playing examples/music.json (48 kHz stereo), as a share of one core,
beside the capture it reads (quenvar-tap-sim) in the same run.

  bench/meter/meter_cpu.py [--build build/normal] [--runs 5] [--seconds 10]
                     [--modes screen,plain,json]

Each run starts the meter afresh, lets 3 s of start-up pass, then sums the
CPU time of every thread of both processes (/proc/PID/task/*/schedstat, in
nanoseconds) over the window, and the meter's wake-ups (voluntary context
switches). "screen" is the full-screen meter in a 100x30 tmux terminal
(needs tmux); "plain" and "json" write to /dev/null. Medians and quartiles
over the runs; the aim for the screen is 2 % of a core or less.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def cpu_ns(pid):
    """CPU time of every thread of pid so far, in ns; None once it is gone."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return None
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def wakeups(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def find_meter(shell_pid, timeout=10.0):
    """The meter under a tmux pane's shell (or the pane's process itself)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for pid in [shell_pid] + children(shell_pid):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() == "quenvar-meter":
                        return pid
            except FileNotFoundError:
                pass
        time.sleep(0.05)
    return None


def find_capture(meter_pid, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        kids = children(meter_pid)
        if kids:
            return kids[0]
        time.sleep(0.05)
    return None


def measure(meter, capture, seconds):
    m0, c0, w0, t0 = cpu_ns(meter), cpu_ns(capture), wakeups(meter), time.monotonic()
    time.sleep(seconds)
    m1, c1, w1, t1 = cpu_ns(meter), cpu_ns(capture), wakeups(meter), time.monotonic()
    if None in (m0, c0, m1, c1):
        sys.exit("meter_cpu.py: the meter or its capture ended during the measurement")
    wall = t1 - t0
    return {"meter": (m1 - m0) / 1e9 / wall * 100, "capture": (c1 - c0) / 1e9 / wall * 100,
            "wakeups": (w1 - w0) / wall}


def run_once(args, mode):
    env = dict(os.environ, QUENVAR_SIM=os.path.join(ROOT, "examples", "music.json"))
    meter = [os.path.join(args.build, "quenvar-meter"), "--tap", os.path.join(args.build, "quenvar-tap-sim")]
    if mode == "screen":
        session = f"quenvar-meter-bench-{os.getpid()}"
        command = " ".join(meter)
        subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "100", "-y", "30",
                        "env", f"QUENVAR_SIM={env['QUENVAR_SIM']}", "TERM=xterm-256color", "sh", "-c",
                        f"exec {command}"], check=True)
        try:
            pane = int(subprocess.run(["tmux", "display-message", "-p", "-t", session, "#{pane_pid}"],
                                      stdout=subprocess.PIPE, text=True, check=True).stdout)
            pid = find_meter(pane)
            capture = pid and find_capture(pid)
            if not capture:
                sys.exit("meter_cpu.py: the meter did not start its capture in tmux")
            time.sleep(3)
            return measure(pid, capture, args.seconds)
        finally:
            subprocess.run(["tmux", "kill-session", "-t", session], stderr=subprocess.DEVNULL)
    proc = subprocess.Popen(meter + [f"--{mode}"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        capture = find_capture(proc.pid)
        if not capture:
            sys.exit(f"meter_cpu.py: the meter (--{mode}) did not start its capture")
        time.sleep(3)
        return measure(proc.pid, capture, args.seconds)
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def quartiles(values):
    values = sorted(values)
    if len(values) < 4:
        return values[0], values[-1]
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "normal"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--modes", default="screen,plain,json")
    args = parser.parse_args()
    for exe in ("quenvar-meter", "quenvar-tap-sim"):
        if not os.access(os.path.join(args.build, exe), os.X_OK):
            sys.exit(f"meter_cpu.py: {args.build}/{exe} is not built "
                     f"(ninja -C {args.build} quenvar-meter quenvar-tap-sim)")
    modes = [m for m in args.modes.split(",") if m]
    if "screen" in modes and not shutil.which("tmux"):
        sys.exit("meter_cpu.py: the screen is measured in tmux, which is not installed")

    print(f"live metering of examples/music.json (48 kHz stereo), {args.runs} runs of {args.seconds:.0f} s; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    for mode in modes:
        runs = []
        for i in range(args.runs):
            r = run_once(args, mode)
            runs.append(r)
            print(f"  {mode:6} run {i + 1}: meter {r['meter']:.2f} % of a core ({r['wakeups']:.0f} wake-ups/s), "
                  f"its capture {r['capture']:.2f} %; load average {os.getloadavg()[0]:.1f}")
        meter = [r["meter"] for r in runs]
        capture = [r["capture"] for r in runs]
        ratio = [r["meter"] / r["capture"] for r in runs if r["capture"] > 0]
        lo, hi = quartiles(meter)
        aim = " (aim <= 2 %)" if mode == "screen" else ""
        print(f"{mode:6} median: meter {statistics.median(meter):.2f} % of a core ({lo:.2f}-{hi:.2f}){aim}, "
              f"its capture {statistics.median(capture):.2f} %, meter / capture "
              f"{statistics.median(ratio):.2f}; {statistics.median(r['wakeups'] for r in runs):.0f} wake-ups/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
