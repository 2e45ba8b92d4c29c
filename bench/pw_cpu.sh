#!/usr/bin/env bash
# CPU time (user + system) per captured second of quenvar-tap against
# pw-record, both capturing the same fake Spotify stream over the same
# seconds on a private headless server; prints both and their ratio.
#
#   bench/pw_cpu.sh [SECONDS] [QUENVAR_TAP]
#
# SECONDS defaults to 20; QUENVAR_TAP to build/normal/quenvar-tap beside this
# script's project.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
seconds=${1:-20}
tap=${2:-${QUENVAR_TAP:-$root/build/normal/quenvar-tap}}
env_script=$root/tests/pipewire/harness/pw-env.sh
[ -x "$tap" ] || { echo "pw_cpu.sh: no quenvar-tap at $tap (build it, or pass its path)" >&2; exit 1; }

dir=$("$env_script" start "" $$)
work=$(mktemp -d)
cleanup() {
    [ -n "${q:-}" ] && kill "$q" 2>/dev/null || true
    [ -n "${r:-}" ] && kill "$r" 2>/dev/null || true
    "$env_script" stop "$dir" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
eval "$("$env_script" env "$dir")"

app=$("$env_script" play "$dir" spotify 440)
# The fake application's stream: the node of the client with its PID.
serial=""
for _ in $(seq 100); do
    serial=$(pw-dump 2>/dev/null | python3 -c '
import json, sys
objects, _ = json.JSONDecoder().raw_decode(sys.stdin.read())
pid = int(sys.argv[1])
clients = {o["id"] for o in objects if o["type"].endswith("Client")
           and o.get("info", {}).get("props", {}).get("pipewire.sec.pid") == pid}
for o in objects:
    props = o.get("info", {}).get("props", {})
    if o["type"].endswith("Node") and props.get("client.id") in clients:
        print(props["object.serial"]); break
' "$app" || true)
    [ -n "$serial" ] && break
    sleep 0.05
done
[ -n "$serial" ] || { echo "pw_cpu.sh: the fake application has no stream" >&2; exit 1; }

# CPU ticks (user + system, all threads) of a running process.
ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

"$tap" --target spotify 2>"$work/tap.err" > >(wc -c >"$work/tap.bytes") &
q=$!
pw-record --target "$serial" --format f32 --rate 48000 --channels 2 - 2>/dev/null > >(wc -c >"$work/rec.bytes") &
r=$!

# Both run for the same SECONDS; CPU is read just before they are stopped.
sleep "$seconds"
qt=$(ticks "$q"); rt=$(ticks "$r")
kill -TERM "$q" "$r"
wait "$q" "$r" || true
q=""; r=""
for _ in $(seq 100); do
    [ -s "$work/tap.bytes" ] && [ -s "$work/rec.bytes" ] && break
    sleep 0.05
done

python3 - "$(getconf CLK_TCK)" "$qt" "$rt" "$(cat "$work/tap.bytes")" "$(cat "$work/rec.bytes")" <<'EOF'
import sys
hz, qt, rt, qb, rb = map(float, sys.argv[1:])
qs, rs = qb / (48000 * 8), rb / (48000 * 8)   # captured seconds (stereo float32 at 48 kHz)
qc, rc = qt / hz, rt / hz
qper, rper = qc / max(qs, 1e-9), rc / max(rs, 1e-9)
print(f"quenvar-tap: {qc:.2f} s CPU for {qs:.1f} s captured: {qper * 1000:.2f} ms per captured second")
print(f"pw-record:   {rc:.2f} s CPU for {rs:.1f} s captured: {rper * 1000:.2f} ms per captured second")
print(f"ratio: {qper / rper if rper > 0 else float('inf'):.2f}")
EOF
