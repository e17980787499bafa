#!/usr/bin/env bash
# Build the libFuzzer targets with clang-16 and run each for SECONDS (default 30), starting
# from the seed corpus in tests/fuzz/corpus. New inputs go to build/fuzz/corpus, never into
# the repository; a crashing input is left as build/fuzz/crash-* and makes the script fail
# (turn it into a unit test case once understood).
#   scripts/fuzz.sh [SECONDS] [TARGET...]    targets: envfile certificates_yaml json_records iis_bindings
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(envfile certificates_yaml json_records iis_bindings)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]/#/fuzz_}"

out=build/fuzz
status=0
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t"
  echo "== fuzz_$t for ${seconds}s"
  # Inputs up to 64 KiB; one input may take 10 s and 2 GiB at most.
  if ! ASAN_OPTIONS=detect_leaks=1 "$out/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
       -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/crash-$t-" \
       "$out/corpus/$t" "tests/fuzz/corpus/$t" 2>"$out/fuzz_$t.log"; then
    status=1
    echo "fuzz_$t FAILED; see $out/fuzz_$t.log and $out/crash-$t-*"
    tail -40 "$out/fuzz_$t.log"
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$out/fuzz_$t.log" || true
done
exit $status
