#!/usr/bin/env python3
"""Summarises a raw PCM stream: stereo float32 little-endian frames.

usage: pcm-summary.py FILE RATE
Prints frames, duration, and peak and RMS (dBFS too) per channel.
"""
import math
import struct
import sys


def main() -> int:
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path, rate = sys.argv[1], float(sys.argv[2])
    with open(path, "rb") as f:
        data = f.read()
    frames = len(data) // 8
    values = struct.unpack("<%df" % (frames * 2), data[: frames * 8])
    print(f"frames: {frames}  rate: {rate:g} Hz  duration: {frames / rate if rate else 0:.3f} s"
          f"  trailing bytes: {len(data) - frames * 8}")
    for index, name in enumerate(("left", "right")):
        channel = values[index::2]
        peak = max((abs(v) for v in channel), default=0.0)
        rms = math.sqrt(sum(v * v for v in channel) / len(channel)) if channel else 0.0
        db = lambda x: f"{20 * math.log10(x):.1f} dBFS" if x > 0 else "-inf dBFS"
        print(f"{name:>5}: peak {peak:.6f} ({db(peak)})  rms {rms:.6f} ({db(rms)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
