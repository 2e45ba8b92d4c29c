#!/usr/bin/env bash
# Builds and runs the whole suite twice: a normal build, then an
# AddressSanitizer + UndefinedBehaviorSanitizer build. The tests against the
# Linux audio server start their own private server.
set -euo pipefail
cd "$(dirname "$0")/.."
# On a machine that lacks the packages, install them first (needs root).
if ! command -v ninja >/dev/null || ! pkg-config --exists libpipewire-0.3 2>/dev/null || ! command -v sox >/dev/null || ! command -v clang++ >/dev/null; then
  bash scripts/setup.sh
fi
jobs=$(nproc)
status=0
for config in normal sanitize; do
  echo "== $config build"
  bash scripts/build.sh "$config"
  echo "== $config tests"
  if [ "$config" = sanitize ]; then
    export ASAN_OPTIONS=abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  fi
  if ctest --test-dir "build/$config" --output-on-failure --no-tests=error --timeout 240 -j "$jobs"; then
    echo "== $config tests passed"
  else
    echo "== $config tests FAILED"
    status=1
  fi
done
exit $status
