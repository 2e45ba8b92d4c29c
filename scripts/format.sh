#!/usr/bin/env bash
# Formats the project's own C++ sources with clang-format (.clang-format at
# the root).
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; lists the files that need
#                               formatting and exits 1 when there are any
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  -h | --help) sed -n '2,6s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
command -v clang-format >/dev/null || { echo "format.sh: clang-format is missing (scripts/setup.sh installs it)" >&2; exit 2; }
mode=${1:-}
case "$mode" in
  "" | --check) ;;
  *) echo "usage: $0 [--check|--help]" >&2; exit 2 ;;
esac
# The project's sources only: nothing under build/, nothing generated.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.hpp' '*.mm')
else
  mapfile -t files < <(find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.mm' \) -print | sort)
fi
if [ "$mode" = --check ]; then
  bad=0
  for f in "${files[@]}"; do
    if ! clang-format --dry-run --Werror "$f" 2>/dev/null; then
      echo "needs formatting: $f"
      bad=1
    fi
  done
  [ "$bad" -eq 0 ] && echo "format.sh: ${#files[@]} files, all formatted"
  exit "$bad"
fi
clang-format -i "${files[@]}"
echo "format.sh: formatted ${#files[@]} files"
