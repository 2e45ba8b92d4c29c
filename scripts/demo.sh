#!/usr/bin/env bash
# The main job, from a fresh Debian 12 machine: install what is needed (as
# root), build, capture a few seconds of the built-in scenario with
# quenvar-tap-sim, show the status events and a summary of the stream.
#   scripts/demo.sh [seconds] [quenvar-tap-sim arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3}
shift || true
if [ "$(id -u)" -eq 0 ]; then bash scripts/setup.sh; fi
bash scripts/build.sh normal
exec bash scripts/capture-for.sh "$seconds" build/normal/quenvar-tap-sim "$@"
