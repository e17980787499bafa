#!/usr/bin/env bash
# Benchmark (not a test): runs N "CSR_UPDATE" tasks through the agent against the development
# server and prints the agent's time per task beside the time openssl itself takes for the
# same work (genrsa 2048 + req), as a ratio. Aim: the agent adds under 5 % to openssl's time.
# N (default 20) sets the number of tasks.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${N:-20}
scenario=$(mktemp /tmp/vastrel-bench-scenario.XXXXXX)
/usr/bin/python3 - "$n" >"$scenario" <<'PY'
import json, sys
n = int(sys.argv[1])
print(json.dumps({
    "tasks": [{"id": i, "certificate_id": 7, "task_type": "CSR_UPDATE"} for i in range(1, n + 1)],
    "certificates": {"7": {"id": 7, "common_name": "bench.example.com", "status": "active"}},
}))
PY
source scripts/devserver-lib.sh
prepare_agent vastrel-bench --scenario "$scenario"
trap 'kill $server 2>/dev/null || true; kill $agent 2>/dev/null || true; rm -f "$scenario"' EXIT
mkdir -p "$work/openssl"
printf 'API_URL=http://127.0.0.1:%s\nORG=Bench\nCOUNTRY=ES\nSTATE=M\nLOCALITY=M\n' "$port" >"$work/agent/config/.env"

"$work/agent/vastrel-agent" >"$work/agent.log" 2>&1 &
agent=$!
for _ in $(seq 600); do grep -q 'No tasks available' "$work/agent.log" && break; sleep 0.2; done
kill -INT $agent; wait $agent || true

# The same work done by openssl alone, N times.
start=$(date +%s%N)
for i in $(seq "$n"); do
  openssl genrsa -out "$work/openssl/key.key" 2048 2>/dev/null
  openssl req -new -key "$work/openssl/key.key" -out "$work/openssl/csr.csr" -subj "/CN=bench.example.com/O=Bench/C=ES/ST=M/L=M" 2>/dev/null
done
end=$(date +%s%N)

/usr/bin/python3 - "$work/requests.jsonl" "$n" "$(( (end - start) / 1000000 ))" <<'PY'
import json, sys
path, n, openssl_ms = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
durations = [json.loads(json.loads(l)["body"])["report"]["csr_result"]["duration_ms"]
             for l in open(path) if "/report" in json.loads(l)["path"]]
agent_ms = sum(durations)
print(f"tasks: {len(durations)} of {n}")
print(f"agent, per task (lookup + genrsa + req + upload): {agent_ms / len(durations):.1f} ms")
print(f"openssl alone, per task (genrsa + req):          {openssl_ms / n:.1f} ms")
print(f"ratio agent / openssl: {agent_ms / openssl_ms:.3f} (aim < 1.05; RSA key generation time varies a lot)")
PY
