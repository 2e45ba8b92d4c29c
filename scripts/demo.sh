#!/usr/bin/env bash
# The main job: quenvar-meter, the live meter, over the simulated audio system
# playing examples/music.json (a DAW playing something like music: tones,
# noise, dynamics and a stereo image that moves). Live on a terminal (keys:
# m mutes, r restarts, q quits); one line a second (--plain) otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
usage: scripts/demo.sh [seconds] [quenvar-meter arguments...]

Runs quenvar-meter over the simulated system (quenvar-tap-sim) playing
examples/music.json, for 30 seconds by default (q quits sooner). On a
terminal it is the full-screen meter (m mutes the source, r restarts the
capture, q quits); otherwise --plain, one line a second.
As root on a fresh Debian 12 machine it first installs what is missing
(scripts/setup.sh); it builds only quenvar-meter and quenvar-tap-sim.
  e.g. scripts/demo.sh 10 --json       ten seconds of JSON lines (only they
                                       go to standard output)
USAGE
}
case "${1:-}" in -h|--help) usage; exit 0 ;; esac
seconds=30
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then seconds=$1; shift; fi

# Standard output is the meter's alone (its JSON lines can be piped): the
# set-up and the build talk on standard error, a line per stage.
if [ "$(id -u)" -eq 0 ]; then bash scripts/setup.sh >&2; fi
echo "demo.sh: building quenvar-meter and quenvar-tap-sim in build/normal" >&2
bash scripts/build.sh normal quenvar-meter quenvar-tap-sim >&2

args=("$@")
if ! [ -t 0 ] || ! [ -t 1 ]; then
  # Not a terminal: one line a second, unless another output was asked for.
  [[ " ${args[*]-} " =~ " --json " || " ${args[*]-} " =~ " --plain " ]] || args+=(--plain)
fi
echo "demo.sh: the meter runs for $seconds s over examples/music.json (q quits sooner)" >&2
# SIGTERM at the end: the meter stops its capture and gives the terminal back.
status=0
QUENVAR_SIM=examples/music.json timeout --foreground --preserve-status -s TERM "$seconds" \
  build/normal/quenvar-meter --tap build/normal/quenvar-tap-sim "${args[@]}" || status=$?
exit "$status"
