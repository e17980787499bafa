#!/usr/bin/env bash
# Benchmark (not a test): one "CERT_INSTALL" task of 30 installations, then one of 3000, each a
# "files" installation that writes a real certificate and key into a folder of its own (no
# reload). Prints the wall time per installation of each task as its report gives it (the
# summary's duration over its total). Aim: the task of 3000 no slower per installation than the
# task of 30: nothing the task does for one installation grows with the count.
# SIZES (default "30 3000") sets the task sizes, in order.
set -euo pipefail
cd "$(dirname "$0")/.."
sizes=${SIZES:-30 3000}
pki=$(mktemp -d /tmp/vastrel-bench-size-pki.XXXXXX)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$pki/key.pem" \
  -out "$pki/cert.pem" -subj /CN=bench.example.com -days 2 2>/dev/null
source scripts/devserver-lib.sh
trap 'kill $server 2>/dev/null || true; kill $agent 2>/dev/null || true; rm -rf "$pki"' EXIT
agent=
for n in $sizes; do
  /usr/bin/python3 - "$pki" >"$pki/scenario.json" <<'PY'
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
  prepare_agent vastrel-bench-size --scenario "$pki/scenario.json"
  printf 'API_URL=http://127.0.0.1:%s\n' "$port" >"$work/agent/config/.env"
  /usr/bin/python3 - "$n" "$work" >"$work/agent/config/certificates.yaml" <<'PY'
import sys
n, work = int(sys.argv[1]), sys.argv[2]
print("certificates:\n  - id: 7\n    installations:")
for k in range(n):
    print(f"      - id: site-{k}\n        type: files\n        config:\n"
          f"          fullchain_path: {work}/site/{k}/fullchain.pem\n          key_path: {work}/site/{k}/key.pem")
PY
  for k in $(seq 0 $((n - 1))); do mkdir -p "$work/site/$k"; done
  "$work/agent/vastrel-agent" >"$work/agent.log" 2>&1 &
  agent=$!
  for _ in $(seq 36000); do grep -q 'No tasks available' "$work/agent.log" && break; sleep 0.1; done
  kill -INT $agent
  wait $agent || true
  kill $server
  wait $server 2>/dev/null || true
  /usr/bin/python3 - "$work/requests.jsonl" "$n" <<'PY'
import json, sys
path, n = sys.argv[1], int(sys.argv[2])
[report] = [json.loads(json.loads(l)["body"]) for l in open(path) if "/report" in json.loads(l)["path"]]
summary = report["report"]["summary"]
print(f"task of {n} installations: {summary['success']} succeeded, {summary['duration_ms']} ms, "
      f"{summary['duration_ms'] / n:.2f} ms per installation")
PY
  rm -rf "$work"
done
