#!/usr/bin/env python3
"""How long the capture is without sound when the output device changes.

Each run starts the capture (`--target all`) on a simulated Mac whose system
output moves from the speakers (48000 Hz) to headphones (44100 Hz) one second
in, lets it run two seconds more and stops it. The simulator's journal gives,
in simulated seconds, when the old capture device stopped and when the new
one started; the gap is the time from the change to the new device running.
Prints the median and quartiles in ms, with the machine's load.

    bench/output_move.py [--runs N] [BINARY]    (default: build/normal/quenvar-tap-sim)
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CHANGE_AT = 1.0


def scenario(journal):
    return {
        "devices": [
            {"id": 64, "uid": "Speakers-UID", "name": "Haut-parleurs", "rate": 48000, "outputStreams": [2]},
            {"id": 65, "uid": "Headphones-UID", "name": "Casque", "rate": 44100, "outputStreams": [2]},
        ],
        "defaultOutput": 64,
        "systemOutput": 64,
        "systemOutputChanges": [{"at": CHANGE_AT, "device": 65}],
        "applications": [{"pid": 4242, "bundleID": "com.cockos.reaper", "name": "REAPER"}],
        "processes": [{"id": 256, "pid": 4242, "bundleID": "com.cockos.reaper", "devices": [64],
                       "signal": {"kind": "sine", "hz": 440, "amplitude": 0.5}}],
        "journal": journal,
    }


def one_run(binary, folder):
    journal = os.path.join(folder, "journal.jsonl")
    if os.path.exists(journal):
        os.unlink(journal)
    path = os.path.join(folder, "scenario.json")
    with open(path, "w") as f:
        json.dump(scenario(journal), f)
    env = dict(os.environ, QUENVAR_SIM=path)
    p = subprocess.Popen([binary, "--target", "all"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, env=env)
    # Wait for the move to be said, then a little more of the new device.
    for line in p.stderr:
        if b'"output"' in line and b'"diag"' in line:
            break
    time.sleep(0.5)
    p.send_signal(signal.SIGTERM)
    p.stderr.read()
    if p.wait(10) != 0:
        raise SystemExit(f"capture ended with status {p.returncode}")
    starts = []
    with open(journal) as f:
        for line in f:
            event = json.loads(line)
            if event.get("op") == "start":
                starts.append(event["t"])
    later = [t for t in starts if t >= CHANGE_AT]
    if not later:
        raise SystemExit("no capture device started after the change")
    return (later[0] - CHANGE_AT) * 1000.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("binary", nargs="?", default="build/normal/quenvar-tap-sim")
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"{args.binary}: not built (scripts/build.sh normal quenvar-tap-sim)")
    with tempfile.TemporaryDirectory() as folder:
        gaps = [one_run(args.binary, folder) for _ in range(args.runs)]
    q = statistics.quantiles(gaps, n=4) if len(gaps) > 1 else [gaps[0]] * 3
    print(f"output move, change to new device running: median {q[1]:.1f} ms "
          f"(quartiles {q[0]:.1f}-{q[2]:.1f}, {len(gaps)} runs, load {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()
