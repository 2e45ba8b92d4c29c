#!/usr/bin/env bash
# quenvar-meter on a real PipeWire server: a private headless server with a
# null sink (tests/pipewire/harness/pw-env.sh), a fake Spotify playing a
# chord, and the meter on `quenvar-tap --target spotify`. Live on a terminal,
# --plain otherwise. Stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
usage: scripts/pw-demo.sh [seconds] [quenvar-meter arguments...]

Starts a private PipeWire server, a fake Spotify playing 440, 554 and 659 Hz,
and runs quenvar-meter on quenvar-tap --target spotify for 30 seconds by
default (q quits sooner; m mutes Spotify for the listener). Not on a
terminal: --plain, one line a second. As root on a fresh Debian 12 machine it
first installs what is missing; it builds only quenvar-meter and quenvar-tap.
USAGE
}
case "${1:-}" in -h|--help) usage; exit 0 ;; esac
seconds=30
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then seconds=$1; shift; fi
args=("$@")
[[ " ${args[*]-} " =~ " --target " ]] || args+=(--target spotify)

# Standard output is the meter's alone: set-up and build talk on standard error.
if [ "$(id -u)" -eq 0 ]; then bash scripts/setup.sh >&2; fi
echo "pw-demo.sh: building quenvar-meter and quenvar-tap in build/normal" >&2
bash scripts/build.sh normal quenvar-meter quenvar-tap >&2

harness=tests/pipewire/harness/pw-env.sh
echo "pw-demo.sh: starting a private PipeWire server" >&2
dir=$("$harness" start "" $$)
trap '"$harness" stop "$dir" >/dev/null 2>&1 || true' EXIT
eval "$("$harness" env "$dir")"
echo "pw-demo.sh: a fake Spotify plays a chord (440, 554 and 659 Hz)" >&2
for hz in 440 554 659; do "$harness" play "$dir" spotify "$hz" 0.25 >/dev/null; done

if ! [ -t 0 ] || ! [ -t 1 ]; then
  [[ " ${args[*]} " =~ " --json " || " ${args[*]} " =~ " --plain " ]] || args+=(--plain)
fi
echo "pw-demo.sh: the meter runs for $seconds s (q quits sooner)" >&2
status=0
timeout --foreground --preserve-status -s TERM "$seconds" \
  build/normal/quenvar-meter --tap build/normal/quenvar-tap "${args[@]}" || status=$?
exit "$status"
