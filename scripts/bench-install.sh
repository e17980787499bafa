#!/usr/bin/env bash
# Benchmark (not a test): runs N "CERT_INSTALL" tasks through the agent against the development
# server, each installing a real certificate and key for one apache installation whose reload is
# "true" (a PFX is sent, so openssl is not run to build one). Prints the agent's own CPU time and
# its wall time per task, and its resident memory and open descriptors after 10 and after N tasks,
# and the own CPU of tools/floor doing the same system work alone, as "own CPU / floor".
# Aim: no growth in memory or descriptors, and the agent's own CPU at most 1.2 times the floor's.
# N (default 200, at least 20) sets the number of tasks.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${N:-200}
((n >= 20)) || { echo "N must be at least 20" >&2; exit 2; }
pki=$(mktemp -d /tmp/vastrel-bench-pki.XXXXXX)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$pki/key.pem" \
  -out "$pki/cert.pem" -subj /CN=bench.example.com -days 2 2>/dev/null
scenario="$pki/scenario.json"
/usr/bin/python3 - "$n" "$pki" >"$scenario" <<'PY'
import json, sys
n, pki = int(sys.argv[1]), sys.argv[2]
cert, key = open(f"{pki}/cert.pem").read(), open(f"{pki}/key.pem").read()
task = lambda i: {"id": i, "certificate_id": 7, "task_type": "CERT_INSTALL"}
# The first ten tasks, then the eleventh held back until the heartbeat thread has sent its first
# beat (30 s after the start; it holds a connection of its own), so that the agent is measured
# idle between them with everything it keeps open; the rest come from the normal task list.
scripted = [{"json": {"task": task(i)}} for i in range(1, 11)]
scripted.append({"delay": 32, "json": {"task": task(11)}})
print(json.dumps({
    "tasks": [task(i) for i in range(12, n + 1)],
    "certificates": {"7": {"id": 7, "common_name": "bench.example.com", "status": "issued",
                           "files": {"cert": cert, "chain": cert, "fullchain": cert + cert,
                                     "certpfx": "PFX sent by the server", "privkey": key}}},
    "scripted": {"GET /get-task": scripted},
}))
PY
source scripts/devserver-lib.sh
prepare_agent vastrel-bench-install --scenario "$scenario"
trap 'kill $server 2>/dev/null || true; kill $agent 2>/dev/null || true; rm -rf "$pki"' EXIT
apache_installation "true"

# Own CPU in ms (user, system; children not included), resident memory in KiB, open descriptors.
measure() {
  echo "$(own_cpu_ms "$agent") $(awk '/^VmRSS/ {print $2}' "/proc/$agent/status") $(ls "/proc/$agent/fd" | wc -l)"
}
gets() { grep -c '"/get-task"' "$work/requests.jsonl" 2>/dev/null || true; }

"$work/agent/vastrel-agent" >"$work/agent.log" 2>&1 &
agent=$!
for _ in $(seq 600); do (($(gets) >= 11)) && grep -q '"/heartbeat"' "$work/requests.jsonl" && break; sleep 0.1; done
sleep 0.5  # the eleventh request is being answered slowly: the agent is waiting, idle
read -r user10 sys10 rss10 fd10 <<<"$(measure)"
for _ in $(seq 6000); do grep -q 'No tasks available' "$work/agent.log" && break; sleep 0.1; done
read -r userN sysN rssN fdN <<<"$(measure)"
kill -INT $agent; wait $agent || true

# The floor against the same server: the same requests, files, programs and copies, nothing else.
cmake --build --preset release --target vastrel-floor >/dev/null
read -r floor_ms floor_user floor_sys <<<"$(build/release/vastrel-floor install "http://127.0.0.1:$port" "$n" "$work/floor")"

/usr/bin/python3 - "$work/requests.jsonl" "$n" "$user10" "$sys10" "$userN" "$sysN" "$rss10" "$rssN" "$fd10" "$fdN" "$floor_ms" "$floor_user" "$floor_sys" <<'PY'
import json, sys
path, n, user10, sys10, userN, sysN, rss10, rssN, fd10, fdN = sys.argv[1], *map(int, sys.argv[2:11])
floor, floor_user, floor_sys = map(float, sys.argv[11:14])
requests = [json.loads(l) for l in open(path)]
reports = [json.loads(r["body"]) for r in requests if "/report" in r["path"]][:n]  # the floor's follow
polls = [r["time"] for r in requests if r["path"].endswith("/get-task")][:n + 1]
# From the answer to the eleventh poll (held back 32 s) to the poll that found no task.
wall = (polls[-1] - (polls[10] + 32)) * 1000
ok = sum(r["status"] == "completed" for r in reports)
durations = [r["report"]["summary"]["duration_ms"] for r in reports]
later = n - 10
print(f"tasks: {len(reports)} of {n}, completed: {ok}")
user, system = (userN - user10) / later, (sysN - sys10) / later
print(f"agent's own CPU per task (tasks 11 to {n}):       {user + system:.2f} ms: "
      f"user {user:.2f} ms, system {system:.2f} ms")
print(f"floor's own CPU per task (the same system work):  {floor:.2f} ms: "
      f"user {floor_user:.2f} ms, system {floor_sys:.2f} ms")
print(f"own CPU / floor: {(user + system) / floor:.2f} (aim at most 1.2)")
print(f"wall per task, poll to next poll (tasks 11 to {n}): {wall / later:.2f} ms")
print(f"wall per task, as reported (download to summary):  {sum(durations) / len(durations):.2f} ms")
print(f"resident memory after 10 / {n} tasks: {rss10} / {rssN} KiB")
print(f"open descriptors after 10 / {n} tasks: {fd10} / {fdN}")
PY
