#!/usr/bin/env bash
# A real capture on the Linux audio server, for a newcomer on a fresh Debian 12
# machine (as root): installs what is needed, builds quenvar-tap, starts a
# private headless PipeWire with a null sink, a fake Spotify playing a 440 Hz
# tone, captures it for a few seconds with `quenvar-tap --target spotify`, and
# shows the events and a summary of the stream. Stops everything it started.
#   scripts/pw-demo.sh [seconds] [quenvar-tap arguments...]   (default: 3 --target spotify)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3}
shift || true
[ $# -gt 0 ] || set -- --target spotify
if [ "$(id -u)" -eq 0 ]; then bash scripts/setup.sh; fi
bash scripts/build.sh normal
harness=tests/pipewire/harness/pw-env.sh
echo "pw-demo.sh: starting a private PipeWire server"
dir=$("$harness" start "" $$)
trap '"$harness" stop "$dir" >/dev/null 2>&1 || true' EXIT
eval "$("$harness" env "$dir")"
echo "pw-demo.sh: starting a fake Spotify playing 440 Hz"
"$harness" play "$dir" spotify 440 >/dev/null
# The capture's own exit status is this script's.
status=0
bash scripts/capture-for.sh "$seconds" build/normal/quenvar-tap "$@" || status=$?
exit "$status"
