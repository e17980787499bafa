#!/usr/bin/env bash
# Benchmark (not a test): one "CERT_INSTALL" task through the release-built agent against the
# development server, for one apache installation whose reload prints 1 GB (SIZE bytes) before it
# ends. Prints the agent's peak resident memory (VmHWM) and its memory afterwards, the task's
# status and duration. Aim: a peak under 32 MiB whatever the reload prints; the agent keeps only
# the first and last 512 KiB of a program's output.
set -euo pipefail
cd "$(dirname "$0")/.."
size=${SIZE:-1000000000}
pki=$(mktemp -d /tmp/vastrel-bench-output-pki.XXXXXX)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$pki/key.pem" \
  -out "$pki/cert.pem" -subj /CN=bench.example.com -days 2 2>/dev/null
scenario="$pki/scenario.json"
/usr/bin/python3 - "$pki" >"$scenario" <<'PY'
import json, sys
pki = sys.argv[1]
cert, key = open(f"{pki}/cert.pem").read(), open(f"{pki}/key.pem").read()
print(json.dumps({
    "tasks": [{"id": 1, "certificate_id": 7, "task_type": "CERT_INSTALL"}],
    "certificates": {"7": {"id": 7, "common_name": "bench.example.com", "status": "issued",
                           "files": {"cert": cert, "chain": cert, "fullchain": cert + cert,
                                     "certpfx": "PFX sent by the server", "privkey": key}}},
}))
PY
source scripts/devserver-lib.sh
prepare_agent vastrel-bench-output --scenario "$scenario"
trap 'kill $server 2>/dev/null || true; kill $agent 2>/dev/null || true; rm -rf "$pki"' EXIT
apache_installation "yes | head -c $size"

"$work/agent/vastrel-agent" >"$work/agent.log" 2>&1 &
agent=$!
for _ in $(seq 6000); do grep -q 'No tasks available' "$work/agent.log" && break; sleep 0.1; done
read -r hwm rss <<<"$(awk '/^VmHWM/ {h=$2} /^VmRSS/ {r=$2} END {print h, r}' "/proc/$agent/status")"
kill -INT $agent; wait $agent || true

/usr/bin/python3 - "$work/requests.jsonl" "$size" "$hwm" "$rss" <<'PY'
import json, sys
path, size, hwm, rss = sys.argv[1], *map(int, sys.argv[2:])
[report] = [json.loads(json.loads(l)["body"]) for l in open(path) if "/report" in json.loads(l)["path"]]
print(f"reload printed {size} bytes; task {report['status']} in {report['report']['summary']['duration_ms']} ms")
print(f"agent's peak resident memory: {hwm} KiB ({hwm / 1024:.1f} MiB, aim < 32 MiB); afterwards {rss} KiB")
PY
