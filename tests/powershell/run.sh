#!/bin/sh
# Usage: run.sh TEXTS_PROGRAM WORK_DIR
# Installs the grammar's npm packages into WORK_DIR (once, and again when package-lock.json
# changes), prints every PowerShell text with TEXTS_PROGRAM and parses each (check_texts.mjs).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
program=$1 work=$2
mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules" ]; then
  rm -rf "$work/node_modules" "$work/package-lock.json"
  cp "$here/package.json" "$here/.npmrc" "$work/"
  cp "$here/package-lock.json" "$work/package-lock.json.new"
  mv "$work/package-lock.json.new" "$work/package-lock.json"
  # A lock copied before a cut-off install is no sign of a finished one: it is removed again on failure.
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error) || { rm -f "$work/package-lock.json"; exit 1; }
fi
if ! "$program" >"$work/texts.jsonl" 2>"$work/texts.log"; then
  grep -v '^[0-9/]* [0-9:]* \[' "$work/texts.log" >&2 || true
  echo "powershell-texts failed (its log: $work/texts.log)" >&2
  exit 1
fi
# V8 would otherwise recompile the large grammar with its optimising compiler in the background,
# and the process waits for that to finish before it can exit. (An older V8 names the flag
# differently.)
flag=--liftoff-only
node "$flag" -e 0 2>/dev/null || flag=--no-wasm-tier-up
exec node "$flag" "$here/check_texts.mjs" "$work" "$work/texts.jsonl"
