#!/usr/bin/env bash
# Builds and runs the whole suite twice: a normal build, then an
# AddressSanitizer + UndefinedBehaviorSanitizer build. The tests against the
# Linux audio server start their own private server. The suite includes the
# fault suite (ctest label `faults`: signals at random moments, stalled and
# closed pipes, the parent's death; fixed seeds).
# `scripts/test.sh tsan` runs it in the ThreadSanitizer build instead (not in
# CI: it takes longer than the two other builds together).
set -euo pipefail
cd "$(dirname "$0")/.."
# On a machine that lacks the packages, install them first (needs root).
if ! command -v ninja >/dev/null || ! pkg-config --exists libpipewire-0.3 2>/dev/null || ! command -v sox >/dev/null || ! command -v clang++ >/dev/null; then
  bash scripts/setup.sh
fi
jobs=$(nproc)
status=0
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(normal sanitize)
for config in "${configs[@]}"; do
  echo "== $config build"
  bash scripts/build.sh "$config"
  echo "== $config tests"
  if [ "$config" = sanitize ]; then
    export ASAN_OPTIONS=abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  fi
  only=()
  if [ "$config" = tsan ]; then
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    only=(-L 'unit|process|faults')  # the audio server itself is not built with it
  fi
  if ctest --test-dir "build/$config" --output-on-failure --no-tests=error --timeout 240 -j "$jobs" "${only[@]}"; then
    echo "== $config tests passed"
  else
    echo "== $config tests FAILED"
    status=1
  fi
done
exit $status
