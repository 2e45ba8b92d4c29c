#!/usr/bin/env bash
# The process tests that wait on the capture's start, stop and silence, run
# three times in a row beside eight busy loops: a test that bets on the
# scheduler fails here. Run by CI on the normal build.
#   scripts/busy-gate.sh [normal|sanitize] [REPEATS]   (default: normal 3)
# Builds what the tests need first. Exit status: ctest's (0 when all passed).
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  -h | --help) sed -n '2,6s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
config=${1:-normal}
repeats=${2:-3}
case "$config" in normal | sanitize) ;; *) echo "usage: $0 [normal|sanitize] [REPEATS]" >&2; exit 2 ;; esac
[[ $repeats =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [normal|sanitize] [REPEATS]" >&2; exit 2; }

# Early stop, the parent process and session, silence, command words.
tests='EarlyStop|ParentProcess|ParentSession|Silence|CommandWords|StandardOutput|ControlCommands'
bash scripts/build.sh "$config" process_tests parent_tests quenvar-tap-sim quenvar-tap-ca

busy=()
stop_busy() { for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap stop_busy EXIT
for _ in 1 2 3 4 5 6 7 8; do
  bash -c 'while :; do :; done' &
  busy+=($!)
done
echo "busy-gate.sh: ${#busy[@]} busy loops; the tests $tests, $repeats times in a row ($config build)"
if [ "$config" = sanitize ]; then
  export ASAN_OPTIONS=abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
ctest --test-dir "build/$config" -R "$tests" --repeat "until-fail:$repeats" --output-on-failure \
  -j "$(nproc)" --no-tests=error
