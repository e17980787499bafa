#!/usr/bin/env bash
# Fail when a C++ source of the project is not formatted as .clang-format says.
#   scripts/check-format.sh          check (the test command runs this)
#   scripts/check-format.sh --fix    format the files in place
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "Unformatted sources: run scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "Format check: ${#files[@]} files formatted"
