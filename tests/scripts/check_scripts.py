#!/usr/bin/env python3
"""Scripts as a user runs them.

    check_scripts.py SOURCE_DIR help    every script answers --help: its usage
                                        on standard output, naming it, status 0
    check_scripts.py SOURCE_DIR demo    `scripts/demo.sh 3 --json` writes only
                                        the meter's JSON lines to standard output
"""
import json
import pathlib
import subprocess
import sys

root = pathlib.Path(sys.argv[1]).resolve()
mode = sys.argv[2]
problems = []

if mode == "help":
    # Every script of scripts/ and bench/, and the test harness people use by hand.
    scripts = sorted([p for p in (root / "scripts").iterdir() if p.suffix in (".sh", ".py") and p.is_file()] +
                     [p for p in (root / "bench").rglob("*") if p.suffix in (".sh", ".py") and p.is_file()])
    scripts.append(root / "tests/pipewire/harness/pw-env.sh")
    for script in scripts:
        for word in ("--help", "-h"):
            done = subprocess.run([str(script), word], cwd=root, capture_output=True, text=True, timeout=60,
                                  stdin=subprocess.DEVNULL)
            name = script.relative_to(root)
            if done.returncode != 0:
                problems.append(f"{name} {word}: status {done.returncode}: {done.stderr.strip()[:200]}")
            elif script.name not in done.stdout and script.stem not in done.stdout and "usage" not in done.stdout.lower():
                problems.append(f"{name} {word}: no usage on standard output: {done.stdout[:200]!r}")
    print(f"check_scripts: {len(scripts)} scripts answer --help and -h" if not problems else "")
elif mode == "demo":
    done = subprocess.run(["scripts/demo.sh", "3", "--json"], cwd=root, capture_output=True, text=True,
                          timeout=1800, stdin=subprocess.DEVNULL)
    lines = done.stdout.splitlines()
    if done.returncode != 0:
        problems.append(f"demo.sh 3 --json: status {done.returncode}: {done.stderr[-2000:]}")
    keys = {"t", "peak", "rms", "truePeak", "momentary", "shortTerm", "integrated", "range", "correlation",
            "width", "bands", "muted"}
    for number, line in enumerate(lines, 1):
        try:
            figures = json.loads(line)
        except json.JSONDecodeError:
            problems.append(f"standard output line {number} is not JSON: {line[:200]!r}")
            continue
        if not isinstance(figures, dict) or not keys <= figures.keys():
            problems.append(f"standard output line {number} lacks the meter's keys: {line[:200]!r}")
    # A line for every 100 ms of audio analysed: 3 s give a good twenty at least.
    if len(lines) < 20:
        problems.append(f"only {len(lines)} lines in 3 s; standard error said: {done.stderr[-2000:]}")
    if not problems:
        print(f"check_scripts: demo.sh 3 --json wrote {len(lines)} JSON lines and nothing else")
else:
    sys.exit(f"usage: {sys.argv[0]} SOURCE_DIR help|demo")

for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
