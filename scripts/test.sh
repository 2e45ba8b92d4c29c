#!/usr/bin/env bash
# Builds and runs the whole suite in each configuration given (default: normal,
# then sanitize = AddressSanitizer + UndefinedBehaviorSanitizer), and ends with
# one verdict line for all of them: "test.sh: N passed, M failed".
#   scripts/test.sh [normal|sanitize|tsan]...
# The tests against the Linux audio server start their own private server. The
# suite includes the fault suite (ctest label `faults`: signals at random
# moments, stalled and closed pipes, the parent's death; fixed seeds).
# `tsan` is the ThreadSanitizer build (not in CI: it takes longer than the two
# other builds together). Missing packages are installed first (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
configs=()
for arg in "$@"; do
  case "$arg" in
    -h | --help) sed -n '2,10s/^# \{0,1\}//p' "$0"; exit 0 ;;
    normal | sanitize | tsan) configs+=("$arg") ;;
    *) echo "usage: $0 [normal|sanitize|tsan]..." >&2; exit 2 ;;
  esac
done
[ ${#configs[@]} -gt 0 ] || configs=(normal sanitize)
bash scripts/setup.sh
jobs=$(nproc)
passed=0
failed=0
broken=()
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for config in "${configs[@]}"; do
  started=$SECONDS
  echo "== $config build"
  if ! bash scripts/build.sh "$config"; then
    broken+=("$config")
    continue
  fi
  echo "== $config tests"
  if [ "$config" = sanitize ]; then
    export ASAN_OPTIONS=abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  fi
  only=()
  if [ "$config" = tsan ]; then
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    # Not the audio server (not built with it), and not the Core Audio
    # backend's tests: GNUstep's Objective-C runtime, not instrumented,
    # reports a lock-order inversion of its own at its first use.
    only=(-L '^(unit|process|faults)$' -E '^ca[.]|^coreaudio_tests$')
  fi
  ctest --test-dir "build/$config" --output-on-failure --no-tests=error --timeout 240 -j "$jobs" "${only[@]}" |
    tee "$log" || true
  # ctest's summary: "100% tests passed, 0 tests failed out of 344".
  if read -r ok bad < <(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\2 \1/p' "$log" |
    awk '{ print $1 - $2, $2 }'); then
    passed=$((passed + ok))
    failed=$((failed + bad))
    echo "== $config tests: $ok passed, $bad failed ($((SECONDS - started)) s with the build)"
  else
    broken+=("$config")
  fi
done
verdict="test.sh: $passed passed, $failed failed"
[ ${#broken[@]} -eq 0 ] || verdict+=", not run: ${broken[*]} (build or ctest failed, see above)"
echo "$verdict"
[ "$failed" -eq 0 ] && [ ${#broken[@]} -eq 0 ]
