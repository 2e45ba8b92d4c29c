#!/usr/bin/env bash
# Soak test (not part of CI): scripts/soak.sh [minutes] (default 30).
#
# Runs quenvar-tap-sim for that long on a scenario whose source keeps starting
# and ending processes (a new one every 2 s, each living 5 s, so the tap is
# updated at almost every refresh), toggles muting through standard input every
# 5 s, and prints the process's resident memory, open descriptors and threads
# every 10 s, with the number of lines in the simulated system's journal file
# (kept in that file only, not in memory). At the end it sends SIGTERM, checks the
# exit status and gives a verdict on growth after a one-minute warm-up: the
# memory's trend (least squares, kB per hour), and descriptors and threads of
# the last third of the samples against the first third.
#
# QUENVAR_TAP_SIM=path runs another build of the binary (default
# build/normal/quenvar-tap-sim, built when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  -h | --help) sed -n '2,15s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
minutes=${1:-30}
if ! [[ $minutes =~ ^[0-9]+$ ]] || [ "$minutes" -lt 1 ]; then
  echo "usage: $0 [minutes]   (whole minutes, at least 1; default 30)" >&2
  exit 2
fi
bin=${QUENVAR_TAP_SIM:-build/normal/quenvar-tap-sim}
if [ ! -x "$bin" ]; then
  echo "== building $bin"
  bash scripts/build.sh normal quenvar-tap-sim
fi

work=$(mktemp -d)
pid=
writer=
cleanup() {
  [ -n "$writer" ] && kill "$writer" 2>/dev/null || true
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

seconds=$((minutes * 60))
python3 - "$seconds" "$work/journal.jsonl" > "$work/scenario.json" <<'EOF'
import json, sys
total = int(sys.argv[1]) + 120
procs = [{"id": 100, "pid": 4242, "bundleID": "com.cockos.reaper", "devices": [10],
          "signal": {"kind": "sine", "hz": 440, "amplitude": 0.3}}]
# Helper processes of the same application: one starts every 2 s, lives 5 s.
for k in range(total // 2):
    procs.append({"id": 1000 + k, "pid": 5000 + k, "bundleID": "com.cockos.reaper",
                  "devices": [10], "from": 2.0 * k, "until": 2.0 * k + 5.0,
                  "signal": {"kind": "sine", "hz": 220 + (k % 50), "amplitude": 0.05}})
print(json.dumps({
    "devices": [{"id": 10, "uid": "Speakers-UID", "name": "Haut-parleurs", "rate": 48000}],
    "applications": [{"pid": 4242, "bundleID": "com.cockos.reaper", "name": "REAPER"}],
    "processes": procs,
    "sleepScale": 0,
    "journal": sys.argv[2],
}))
EOF

mkfifo "$work/in"
QUENVAR_SIM="$work/scenario.json" "$bin" < "$work/in" > /dev/null 2> "$work/events" &
pid=$!
# The writer keeps standard input open and toggles muting every 5 s.
(
  exec 3> "$work/in"
  on=1
  while sleep 5; do
    echo "mute $on" >&3
    on=$((1 - on))
  done
) &
writer=$!

echo "soak: pid $pid, $minutes min, samples every 10 s"
printf '%6s %9s %5s %7s %6s %8s\n' "t(s)" "rss(kB)" "fds" "threads" "mute" "journal"
samples="$work/samples"
: > "$samples"
for ((t = 10; t <= seconds; t += 10)); do
  sleep 10
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "soak: the process ended early"
    tail -5 "$work/events"
    exit 1
  fi
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
  fds=$(ls "/proc/$pid/fd" | wc -l)
  mutes=$(grep -c '"event":"mute"' "$work/events" || true)
  journal=$(wc -l < "$work/journal.jsonl")
  printf '%6d %9d %5d %7d %6d %8d\n' "$t" "$rss" "$fds" "$threads" "$mutes" "$journal"
  echo "$t $rss $fds $threads" >> "$samples"
done

kill "$writer" 2>/dev/null || true
writer=
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
echo "soak: exit status after SIGTERM: $status"
if grep -q '"ok":false' "$work/events"; then echo "soak: a mute command failed"; fi

python3 - "$samples" "$status" <<'EOF'
import sys
rows = [tuple(map(int, line.split())) for line in open(sys.argv[1])]
rows = [r for r in rows if r[0] > 60] or rows
third = max(1, len(rows) // 3)
first, last = rows[:third], rows[-third:]
def med(values):
    values = sorted(values)
    return values[len(values) // 2]
rss0, rss1 = med([r[1] for r in first]), med([r[1] for r in last])
fd0, fd1 = max(r[2] for r in first), max(r[2] for r in last)
th0, th1 = max(r[3] for r in first), max(r[3] for r in last)
n = len(rows)
mt = sum(r[0] for r in rows) / n
mr = sum(r[1] for r in rows) / n
var = sum((r[0] - mt) ** 2 for r in rows)
slope = sum((r[0] - mt) * (r[1] - mr) for r in rows) / var * 3600 if var else 0.0
print(f"soak: rss median {rss0} -> {rss1} kB, trend {slope:+.0f} kB/h; fds {fd0} -> {fd1}; threads {th0} -> {th1}")
# Flat: descriptors and threads do not grow; memory grows by less than 1 MB an hour.
flat = fd1 <= fd0 and th1 <= th0 and slope < 1024 and sys.argv[2] == "0"
print("soak: verdict:", "FLAT" if flat else "GROWING (or a bad exit)")
sys.exit(0 if flat else 1)
EOF
