#!/usr/bin/env bash
# Benchmark (not a test): runs N "CSR_UPDATE" tasks through the agent against the development
# server for each key type in KEYS (default "rsa2048 ec256"; the certificate's "key" in
# certificates.yaml), and prints the agent's time per task beside the time openssl itself takes
# for the same work (the key + req), as a ratio, and the agent's own CPU time per task (its
# openssl children not counted) beside that of tools/floor (the same requests, programs and file
# moves with nothing of the agent's around them), as "own CPU / floor". Aims: the agent adds
# under 5 % to openssl's time, and its own CPU is at most 1.2 times the floor's. N (default 100)
# sets the number of tasks; the agent's CPU is read in 10 ms clock ticks, so N should stay near
# 100 or more.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${N:-100}
keys=${KEYS:-rsa2048 ec256}
source scripts/devserver-lib.sh
scenario=$(mktemp /tmp/vastrel-bench-scenario.XXXXXX)
server=
agent=
trap 'kill $server 2>/dev/null || true; kill $agent 2>/dev/null || true; rm -f "$scenario"' EXIT
/usr/bin/python3 - "$n" >"$scenario" <<'PY'
import json, sys
n = int(sys.argv[1])
task = lambda i: {"id": i, "certificate_id": 7, "task_type": "CSR_UPDATE"}
# The first task is answered two seconds late, so that the agent's CPU is read while it waits,
# idle, with its start-up behind it; the rest come from the normal task list.
print(json.dumps({
    "tasks": [task(i) for i in range(2, n + 1)],
    "certificates": {"7": {"id": 7, "common_name": "bench.example.com", "status": "active"}},
    "scripted": {"GET /get-task": [{"delay": 2, "json": {"task": task(1)}}]},
}))
PY
cmake --preset release >/dev/null
cmake --build --preset release --target vastrel-floor >/dev/null

# Make a key of type $1 at $2 with the openssl command the agent runs for it.
make_key() {
  case $1 in
    rsa*) openssl genrsa -out "$2" "${1#rsa}" 2>/dev/null ;;
    ec256) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -pkeyopt ec_param_enc:named_curve -out "$2" ;;
    ec384) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -pkeyopt ec_param_enc:named_curve -out "$2" ;;
    *) echo "unknown key type $1" >&2; exit 1 ;;
  esac
}

for key in $keys; do
  echo "== key $key"
  prepare_agent vastrel-bench --scenario "$scenario"
  mkdir -p "$work/openssl"
  printf 'API_URL=http://127.0.0.1:%s\nORG=Bench\nCOUNTRY=ES\nSTATE=M\nLOCALITY=M\n' "$port" >"$work/agent/config/.env"
  printf 'certificates:\n  - id: 7\n    key: %s\n' "$key" >"$work/agent/config/certificates.yaml"
  req_extra=()
  [ "$key" = rsa2048 ] || req_extra=(-sha256)

  "$work/agent/vastrel-agent" >"$work/agent.log" 2>&1 &
  agent=$!
  for _ in $(seq 100); do grep -q '"/get-task"' "$work/requests.jsonl" 2>/dev/null && break; sleep 0.1; done
  sleep 0.5  # the first poll is being answered slowly: the agent is waiting, idle
  read -r user0 sys0 <<<"$(own_cpu_ms "$agent")"
  # From here to the poll that finds no task the agent does the tasks and nothing else: the
  # heartbeat thread's first beat comes 30 s after the start.
  for _ in $(seq 6000); do grep -q 'No tasks available' "$work/agent.log" && break; sleep 0.1; done
  read -r userN sysN <<<"$(own_cpu_ms "$agent")"
  kill -INT $agent; wait $agent || true

  # The floor against the same server (it asks for tasks the same way; none are left to hand out).
  read -r floor_ms floor_user floor_sys <<<"$(build/release/vastrel-floor csr "http://127.0.0.1:$port" "$n" "$work/floor" "$key")"

  # The same work done by openssl alone, N times.
  start=$(date +%s%N)
  for i in $(seq "$n"); do
    make_key "$key" "$work/openssl/key.key"
    openssl req -new -key "$work/openssl/key.key" -out "$work/openssl/csr.csr" -subj "/CN=bench.example.com/O=Bench/C=ES/ST=M/L=M" "${req_extra[@]}" 2>/dev/null
  done
  end=$(date +%s%N)
  kill $server 2>/dev/null || true
  wait $server 2>/dev/null || true

  /usr/bin/python3 - "$work/requests.jsonl" "$n" "$(( (end - start) / 1000000 ))" \
    "$user0" "$sys0" "$userN" "$sysN" "$floor_ms" "$floor_user" "$floor_sys" "$key" <<'PY'
import json, sys
path, n, openssl_ms, user0, sys0, userN, sysN = sys.argv[1], *map(int, sys.argv[2:8])
floor, floor_user, floor_sys = map(float, sys.argv[8:11])
key = sys.argv[11]
durations = [json.loads(json.loads(l)["body"])["report"]["csr_result"]["duration_ms"]
             for l in open(path) if "/report" in json.loads(l)["path"]][:n]  # the floor's reports follow
agent_ms = sum(durations)
print(f"tasks: {len(durations)} of {n}")
print(f"agent, per task (lookup + {key} key + req + upload): {agent_ms / len(durations):.1f} ms")
print(f"openssl alone, per task ({key} key + req):          {openssl_ms / n:.1f} ms")
print(f"ratio agent / openssl: {agent_ms / openssl_ms:.3f} (aim < 1.05; RSA key generation time varies a lot)")
heartbeats = sum(json.loads(l)["path"].endswith("/heartbeat") for l in open(path))
user, system = (userN - user0) / len(durations), (sysN - sys0) / len(durations)
print(f"agent's own CPU, per task: {user + system:.2f} ms (user {user:.2f}, system {system:.2f})"
      + (f"; {heartbeats} heartbeat(s) fell into the span" if heartbeats else ""))
print(f"floor's own CPU, per task (the same system work alone): {floor:.2f} ms "
      f"(user {floor_user:.2f}, system {floor_sys:.2f})")
print(f"own CPU / floor ({key}): {(user + system) / floor:.2f} (aim at most 1.2)")
PY
done
