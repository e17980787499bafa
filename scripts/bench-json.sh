#!/usr/bin/env bash
# Benchmark (not a test): how long the release agent takes to read a poll answer as large as
# the body limit allows (32 MiB, about 1.8 million members beside a null task), from the
# moment it asks to its "No tasks available" line. Aim: well under a second.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/devserver-lib.sh
scenario=$(mktemp /tmp/vastrel-bench-json.XXXXXX)
/usr/bin/python3 - "$scenario" <<'PY'
import json, sys
limit = 32 * 1024 * 1024
parts, size, i = [], 2, 0
while True:
    member = f'"member{i}":{i}'
    if size + len(member) + 1 + len(',"task":null') > limit:
        break
    parts.append(member)
    size += len(member) + 1
    i += 1
body = "{" + ",".join(parts) + ',"task":null}'
# Twice: once for a plain client to show what the transfer alone costs, once for the agent.
json.dump({"scripted": {"GET /get-task": [{"body": body}, {"body": body}]}}, open(sys.argv[1], "w"))
print(f"answer: {len(body)} bytes, {i} members", file=sys.stderr)
PY
prepare_agent vastrel-bench-json --scenario "$scenario"
trap 'kill $server 2>/dev/null || true; kill $agent 2>/dev/null || true; rm -f "$scenario"' EXIT
echo "API_URL=http://127.0.0.1:$port" >"$work/agent/config/.env"
transfer=$(/usr/bin/python3 - "$port" <<'PY'
import sys, time, urllib.request
start = time.monotonic()
urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/get-task").read()
print(f"{time.monotonic() - start:.3f}")
PY
)
"$work/agent/vastrel-agent" >"$work/out.log" 2>&1 &
agent=$!
for _ in $(seq 600); do grep -q 'No tasks available' "$work/out.log" && break; sleep 0.01; done
done_at=$(date +%s.%N)
asked_at=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readlines()[1])["time"])' \
  "$work/requests.jsonl")
awk -v t="$transfer" 'BEGIN { printf "transfer alone (a plain client, same answer): %.3f s\n", t }'
awk -v a="$asked_at" -v d="$done_at" -v t="$transfer" \
  'BEGIN { printf "agent, asked to read in %.3f s (aim: well under 1 s); beyond the transfer: %.3f s\n", d - a, d - a - t }'
