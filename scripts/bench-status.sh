#!/usr/bin/env bash
# Benchmark (not a test): the time of `vastrel-agent status` over a data folder holding 100 and
# 1000 stored certificates, each with its key (RSA 2048 and 3072, EC P-256 and P-384 in turn),
# printed beside the time of `openssl x509 -noout -enddate` run once per certificate, the least
# any reading by a program per certificate costs. Aims: 100 certificates within 50 ms, 1000
# within 500 ms. Each figure is the best of ROUNDS runs (default 5): the machine is shared.
# 100 distinct certificates are made; the 1000 are those 100 ten times over, under other ids
# (status reads every file again whatever it holds).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-5}
bash scripts/setup-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target vastrel-agent >/dev/null
work=$(mktemp -d /tmp/vastrel-bench-status.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The keys, and 100 certificates made for them.
mkdir -p "$work/made"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/made/k0.key" 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out "$work/made/k1.key" 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/made/k2.key" 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out "$work/made/k3.key" 2>/dev/null
for i in $(seq 0 99); do
  openssl req -x509 -key "$work/made/k$((i % 4)).key" -out "$work/made/c$i.pem" -days $((30 + i)) \
    -subj "/CN=host$i.bench.example/O=Bench" -addext "subjectAltName=DNS:host$i.bench.example,DNS:www$i.bench.example" \
    2>/dev/null
done

# An agent folder holding `n` stored certificates with their keys.
agent_with() {
  local n=$1 dir="$work/agent-$1"
  mkdir -p "$dir/config" "$dir/data"
  cp build/release/vastrel-agent "$dir/"
  : >"$dir/config/certificates.yaml"
  for id in $(seq 1 "$n"); do
    local made=$((id % 100)) name="host$((id % 100)).bench.example_$id"
    mkdir -p "$dir/data/certificates/$name/cert" "$dir/data/private/$name/new"
    cp "$work/made/c$made.pem" "$dir/data/certificates/$name/cert/cert.pem"
    cp "$work/made/k$((made % 4)).key" "$dir/data/private/$name/new/key.key"
  done
  echo "$dir"
}

# Print the least wall time, in milliseconds, of `rounds` runs of the command.
best_ms() {
  local best=""
  for _ in $(seq "$rounds"); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    local ms=$(((end - start) / 1000000))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

# Print the least CPU time (user and system), in milliseconds, of `rounds` runs of the command:
# on a machine that others load, the figure wall time cannot give.
best_cpu_ms() {
  local best="" TIMEFORMAT="%3U %3S" t
  for _ in $(seq "$rounds"); do
    t=$({ time "$@" >/dev/null 2>&1; } 2>&1 | tail -n 1)
    local ms
    ms=$(awk '{printf "%d", ($1 + $2) * 1000}' <<<"$t")
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

openssl_each() {
  for f in "$1"/data/certificates/*/cert/cert.pem; do openssl x509 -noout -enddate -in "$f"; done
}

for n in 100 1000; do
  dir=$(agent_with "$n")
  # Every certificate shown, with its key matched.
  shown=$("$dir/vastrel-agent" status | grep -c '^  key: matches$' || true)
  [ "$shown" = "$n" ] || { echo "status showed $shown of $n certificates with a matching key" >&2; exit 1; }
  aim=$((n / 2))
  agent_ms=$(best_ms "$dir/vastrel-agent" status)
  agent_cpu=$(best_cpu_ms "$dir/vastrel-agent" status)
  openssl_ms=$(best_ms openssl_each "$dir")
  openssl_cpu=$(best_cpu_ms openssl_each "$dir")
  echo "status, $n certificates: ${agent_ms} ms (CPU ${agent_cpu} ms; aim: ${aim} ms);" \
       "openssl x509 -enddate once per certificate: ${openssl_ms} ms (CPU ${openssl_cpu} ms)"
done
