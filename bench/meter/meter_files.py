#!/usr/bin/env python3
"""quenvar-meter reading an audio file, against real time and against ffmpeg's
loudness filter on the same file, in the same run.

  bench/meter/meter_files.py [--build build/normal] [--seconds 300] [--runs 5]

sox makes a stereo 48 kHz 24-bit WAV of pink noise (-20 dBFS); then each run
times, as CPU seconds (user + system) of the child and as elapsed seconds,

  quenvar-meter FILE --summary --json                      (every measure)
  ffmpeg -i FILE -af ebur128=peak=true -f null -           (the reference)

The figures are the medians of the runs: the meter's speed as a multiple of
real time (audio seconds / elapsed seconds, and per CPU second), and the
ratio of ffmpeg's CPU time to the meter's (above 1: the meter is faster).
The meter must read at least 50 times real time (exit status 1 if not).
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time


def timed(command):
    """(CPU seconds, elapsed seconds, standard output) of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True)
    elapsed = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, elapsed, done.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/normal")
    parser.add_argument("--seconds", type=float, default=300)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    meter = os.path.join(args.build, "quenvar-meter")
    with tempfile.TemporaryDirectory(prefix="quenvar-meter-bench-") as folder:
        path = os.path.join(folder, "pink.wav")
        subprocess.run(["sox", "-V1", "-n", "-r", "48000", "-c", "2", "-b", "24", path, "synth", str(args.seconds),
                        "pinknoise", "vol", "-20", "dB"], check=True)
        meter_cpu, meter_wall, ffmpeg_cpu = [], [], []
        for _ in range(args.runs):
            cpu, wall, out = timed([meter, path, "--summary", "--json"])
            final = json.loads(out.strip().splitlines()[-1])
            if abs(final["t"] - args.seconds) > 0.01:
                sys.exit(f"meter_files: the meter read {final['t']} s of {args.seconds} s")
            meter_cpu.append(cpu)
            meter_wall.append(wall)
            cpu, _, _ = timed(["ffmpeg", "-nostdin", "-hide_banner", "-i", path, "-af", "ebur128=peak=true",
                               "-f", "null", "-"])
            ffmpeg_cpu.append(cpu)
    wall, cpu, reference = (statistics.median(x) for x in (meter_wall, meter_cpu, ffmpeg_cpu))
    speed = args.seconds / wall
    print(f"quenvar-meter FILE: {args.seconds:.0f} s of stereo 48 kHz 24-bit WAV in {wall:.2f} s "
          f"({speed:.0f} x real time; {args.seconds / cpu:.0f} x per CPU second), median of {args.runs}")
    print(f"ffmpeg ebur128=peak=true on the same file: {reference:.2f} CPU s; "
          f"ffmpeg / quenvar-meter CPU time: {reference / cpu:.2f}")
    if speed < 50:
        print("meter_files: under 50 x real time", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
