#!/usr/bin/env python3
"""The meter's analysis against ffmpeg's loudness filter, on the same input in
the same run.

  bench/meter/analysis_bench.py [--build build/normal] [--seconds 120] [--runs 3]

bench_analysis renders examples/music.json (48 kHz stereo) and times the
analysis with every measure on (true peak included) in 512-frame blocks, then
each of its parts alone on the same blocks (where the time goes) and
libebur128 by mode; then
Debian's ffmpeg reads the same samples as raw f32le through its ebur128 filter
with true peak on:

  ffmpeg -f f32le -ar 48000 -ac 2 -i FILE -af ebur128=peak=true -f null -

Speeds are CPU seconds (user + system) of one core against the seconds of
audio, the median of the runs; ffmpeg's include its start-up, a few tens of
milliseconds. The two
integrated loudness figures must agree within 0.1 LU (exit status 1 if not).
"""
import argparse
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import time


def ffmpeg_run(path):
    """One ffmpeg run: (CPU seconds, integrated LUFS, range LU, true peak dBTP)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run(
        ["ffmpeg", "-nostdin", "-hide_banner", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", path,
         "-af", "ebur128=peak=true", "-f", "null", "-"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    summary = done.stderr[done.stderr.rindex("Summary:"):]
    integrated = float(re.search(r"I:\s+(-?[\d.]+) LUFS", summary).group(1))
    lra = float(re.search(r"LRA:\s+(-?[\d.]+) LU", summary).group(1))
    peak = float(re.search(r"Peak:\s+(-?[\d.]+) dBFS", summary).group(1))
    return cpu, integrated, lra, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/normal")
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    bench = os.path.join(args.build, "bench", "bench_analysis")
    if not os.access(bench, os.X_OK):
        sys.exit(f"analysis_bench.py: {bench} is not built (ninja -C {args.build} bench_analysis)")

    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "music.f32")
        ours = subprocess.run([bench, "--seconds", str(args.seconds), "--write", path],
                              stdout=subprocess.PIPE, text=True, check=True).stdout
        print(ours, end="")
        figures = json.loads(ours.strip().splitlines()[-1])
        runs = [ffmpeg_run(path) for _ in range(args.runs)]
    cpu, integrated, lra, peak = sorted(runs)[len(runs) // 2]
    speed = args.seconds / cpu
    print(f"ffmpeg ebur128=peak=true                {speed:8.0f} x real time  (median of {args.runs})")
    print(f"  integrated {integrated:.1f} LUFS, range {lra:.1f} LU, true peak {peak:.1f} dBFS")
    print()
    print(f"speed: ours {figures['speed']:.0f}x, ffmpeg {speed:.0f}x real time: ours is "
          f"{figures['speed'] / speed:.1f} times as fast")
    difference = abs(figures["integrated"] - integrated)
    # ffmpeg prints one decimal: allow its rounding on top of the 0.1 LU.
    agree = difference <= 0.15
    print(f"integrated loudness: ours {figures['integrated']:.2f} LUFS, ffmpeg {integrated:.1f} LUFS, "
          f"{'agree' if agree else 'DIFFER'} ({difference:.2f} LU apart)")
    print(f"live metering: {figures['usPerBlock']:.1f} us per 512-frame block, "
          f"{figures['corePercent']:.2f} % of one core at 48 kHz, and {figures['snapshotUs']:.0f} us "
          f"for each reading of the figures ({figures['snapshotUs'] * 10 / 1e4:.2f} % at 10 a second)")
    parts = figures["parts"]
    ours = sum(v for k, v in parts.items() if k != "loudness")
    print(f"loudness (M/S/I/LRA): ours {parts['loudness']:.1f} us a block, libebur128 alone runs at "
          f"{figures['libebur128Speed']:.0f}x real time; the other parts cost {ours:.1f} us a block "
          f"({100 * ours / (ours + parts['loudness']):.0f} % of the parts)")
    print(f"load average {os.getloadavg()[0]:.1f} at the end")
    return 0 if agree else 1


if __name__ == "__main__":
    sys.exit(main())
