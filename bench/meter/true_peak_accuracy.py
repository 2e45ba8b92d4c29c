#!/usr/bin/env python3
"""True peak: ours, libebur128's and ffmpeg's against a 16x oversampled
reference made by sox, on the same signals.

  bench/meter/true_peak_accuracy.py [--build build/normal]

Each signal (both channels alike) is written as raw float32 stereo at 44.1 and
48 kHz; the reference is the highest magnitude of the signal resampled by sox
to 16 times its rate (rate -v -s: very high quality, linear phase, 99 % of
the band). Ours and libebur128's come from bench_analysis --true-peak (the
analysis library and libebur128 on the same samples), ffmpeg's from

  ffmpeg -f f32le -ar RATE -ac 2 -i FILE -af ebur128=peak=true -f null -

which prints one decimal (so its error is known to +/- 0.05 dB). Prints each
reading's error (reading - reference, dB: negative reads low) and, per
meter, the worst error over the signals; exit status 1 if ours is more than
0.1 dB from the reference on a signal inside 20 Hz to 20 kHz.
"""
import argparse
import array
import math
import os
import re
import subprocess
import sys
import tempfile


def fade(t, seconds):
    return min(1.0, t / 0.05, (seconds - t) / 0.05)


def sweep(t, rate):
    k = math.log(1000.0) / 6.0
    return 0.5 * fade(t, 6.0) * math.sin(2 * math.pi * 20.0 * (math.exp(k * t) - 1) / k)


def sine(hz, phase=0.7):
    return lambda t, rate: 0.5 * fade(t, 1.0) * math.sin(2 * math.pi * hz * t + phase)


def quarter(t, rate):
    return 0.5 * fade(t, 1.0) * math.sin(2 * math.pi * rate / 4 * t + math.pi / 4)


def square_bandlimited(t, rate):
    v = sum(math.sin(2 * math.pi * 1000.0 * k * t) / k for k in range(1, 20, 2))
    return 0.5 * fade(t, 1.0) * 4 / math.pi * v


def square_bare(t, rate):
    return 0.5 if math.sin(2 * math.pi * 997 * t + 0.1) >= 0 else -0.5


def clipped(t, rate):
    return max(-0.5, min(0.5, 3 * math.sin(2 * math.pi * 3001 * t + 0.3)))


# (name, seconds, signal, inside 20 Hz - 20 kHz)
SIGNALS = [
    ("sweep 20 Hz-20 kHz", 6.0, sweep, True),
    ("sine 1 kHz", 1.0, sine(997), True),
    ("sine 10 kHz", 1.0, sine(10007), True),
    ("sine 15 kHz", 1.0, sine(15013), True),
    ("sine 19 kHz", 1.0, sine(19001), True),
    ("sine 20 kHz", 1.0, sine(20000, 0.3), True),
    ("fs/4 at 45 deg", 1.0, quarter, True),
    ("square 1 kHz, to 19 kHz", 1.0, square_bandlimited, True),
    ("square 997 Hz, bare", 1.0, square_bare, False),
    ("clipped 3 kHz sine", 1.0, clipped, False),
]


def sox_reference(mono_path, rate):
    out = subprocess.run(["sox", "-t", "f32", "-r", str(rate), "-c", "1", mono_path, "-t", "f32", "-",
                          "rate", "-v", "-s", str(16 * rate)], stdout=subprocess.PIPE, check=True).stdout
    samples = array.array("f")
    samples.frombytes(out[: len(out) // 4 * 4])
    return 20 * math.log10(max(abs(x) for x in samples))


def ffmpeg_peak(path, rate):
    done = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-f", "f32le", "-ar", str(rate), "-ac", "2", "-i", path,
                           "-af", "ebur128=peak=true", "-f", "null", "-"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    summary = done.stderr[done.stderr.rindex("Summary:"):]
    return float(re.search(r"Peak:\s+(-?[\d.]+) dBFS", summary).group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/normal")
    args = parser.parse_args()
    bench = os.path.join(args.build, "bench", "bench_analysis")
    if not os.access(bench, os.X_OK):
        sys.exit(f"true_peak_accuracy.py: {bench} is not built (ninja -C {args.build} bench_analysis)")
    import json
    worst = {"ours": 0.0, "libebur128": 0.0, "ffmpeg": 0.0}
    worst_inside = dict(worst)
    failed = False
    print(f"{'signal':26} {'rate':>6} {'sox 16x':>8} {'ours':>7} {'libebur128':>10} {'ffmpeg':>7}   (error, dB)")
    with tempfile.TemporaryDirectory() as folder:
        for rate in (44100, 48000):
            for name, seconds, signal, inside in SIGNALS:
                frames = int(seconds * rate)
                mono = array.array("f", (signal(n / rate, rate) for n in range(frames)))
                stereo = array.array("f", (x for v in mono for x in (v, v)))
                mono_path, stereo_path = os.path.join(folder, "mono.f32"), os.path.join(folder, "stereo.f32")
                with open(mono_path, "wb") as f:
                    mono.tofile(f)
                with open(stereo_path, "wb") as f:
                    stereo.tofile(f)
                reference = sox_reference(mono_path, rate)
                readings = json.loads(subprocess.run([bench, "--true-peak", str(rate), stereo_path],
                                                     stdout=subprocess.PIPE, text=True, check=True).stdout)
                errors = {"ours": readings["ours"][0] - reference,
                          "libebur128": readings["libebur128"][0] - reference,
                          "ffmpeg": ffmpeg_peak(stereo_path, rate) - reference}
                for meter, error in errors.items():
                    if abs(error) > abs(worst[meter]):
                        worst[meter] = error
                    if inside and abs(error) > abs(worst_inside[meter]):
                        worst_inside[meter] = error
                if inside and abs(errors["ours"]) > 0.1:
                    failed = True
                print(f"{name:26} {rate:6} {reference:8.3f} {errors['ours']:+7.3f} {errors['libebur128']:+10.3f} "
                      f"{errors['ffmpeg']:+7.2f}")
    print()
    for label, table in (("20 Hz-20 kHz signals", worst_inside), ("all signals", worst)):
        print(f"worst error, {label}: ours {table['ours']:+.3f} dB, libebur128 {table['libebur128']:+.3f} dB, "
              f"ffmpeg {table['ffmpeg']:+.2f} dB")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
