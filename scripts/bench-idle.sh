#!/usr/bin/env bash
# Benchmark (not a test): resident memory after start-up and CPU time over a minute of
# empty polls against the development server. Aim: under 12 MiB and under 50 ms.
# DURATION (seconds, default 60) sets the measured span.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/devserver-lib.sh
prepare_agent vastrel-bench
trap 'kill $server 2>/dev/null || true; kill $agent 2>/dev/null || true' EXIT
echo "API_URL=http://127.0.0.1:$port" >"$work/agent/config/.env"
"$work/agent/vastrel-agent" >"$work/out.log" 2>&1 &
agent=$!
sleep 1
rss_kb=$(awk '/^Rss:/ {print $2}' "/proc/$agent/smaps_rollup")
pss_kb=$(awk '/^Pss:/ {print $2}' "/proc/$agent/smaps_rollup")
anon_kb=$(awk '/^Anonymous:/ {print $2}' "/proc/$agent/smaps_rollup")
ticks() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep "${DURATION:-60}"
after=$(ticks)
polls=$(grep -c 'No tasks available' "$work/out.log" || true)
awk -v rss="$rss_kb" -v pss="$pss_kb" -v anon="$anon_kb" -v t=$((after - before)) -v hz="$hz" -v d="${DURATION:-60}" -v p="$polls" 'BEGIN {
  printf "resident memory after start-up: %.1f MiB (aim < 12 MiB)\n", rss / 1024
  printf "  of which the agent\047s own (anonymous): %.1f MiB; proportional share with libraries: %.1f MiB\n", anon / 1024, pss / 1024
  printf "CPU time over %d s of empty polls (%d polls): %d ms (aim < 50 ms)\n", d, p, t * 1000 / hz
}'
