#!/usr/bin/env bash
# Set up, build, and run the agent against the bundled development server for a while,
# showing what it does; then stop it with Ctrl+C as an administrator would.
# SECONDS_TO_RUN (default 35) sets how long the agent runs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/devserver-lib.sh
prepare_agent vastrel-dev --scenario tools/demo-scenario.json
trap 'kill $server 2>/dev/null || true' EXIT
cat >"$work/agent/config/.env" <<ENV
API_URL=http://127.0.0.1:$port
API_TOKEN=dev-token
ORG="Vastrel Demo"
COUNTRY=ES
STATE=Madrid
LOCALITY=Madrid
ENV
cp tools/demo-certificates.yaml "$work/agent/config/certificates.yaml"

echo "== agent in $work/agent, development server on 127.0.0.1:$port; running ${SECONDS_TO_RUN:-35} s"
"$work/agent/vastrel-agent" &
agent=$!
sleep "${SECONDS_TO_RUN:-35}"
kill -INT $agent
wait $agent && status=0 || status=$?
echo "== agent exited with status $status"
echo "== what the server received:"
/usr/bin/python3 - "$work/requests.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    body = r["body"] if len(r["body"]) < 200 else r["body"][:200] + "..."
    print(f'{r["method"]:5} {r["path"]} {body}')
PY
