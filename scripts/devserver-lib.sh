# Sourced by the run and benchmark scripts: build the release agent, copy it into a fresh
# work directory with an empty config/, and start the development server for it.
#   prepare_agent PREFIX [devserver arguments...]
# Sets: work (the directory; the agent is $work/agent, the recorded requests
# $work/requests.jsonl), port, server (its process id).
# The caller's EXIT trap should kill $server.
prepare_agent() {
  local prefix=$1
  shift
  bash scripts/setup-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target vastrel-agent >/dev/null
  work=$(mktemp -d "/tmp/$prefix.XXXXXX")
  mkdir -p "$work/agent/config"
  cp build/release/vastrel-agent "$work/agent/"
  : >"$work/agent/config/certificates.yaml"
  /usr/bin/python3 tools/devserver.py --port 0 --port-file "$work/port" --log "$work/requests.jsonl" --quiet "$@" &
  server=$!
  for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
  port=$(cat "$work/port")
}

# Print the own CPU time of process PID so far, in milliseconds: "USER SYSTEM". The time of its
# children is not included, reaped or not. The kernel counts in clock ticks (usually 10 ms), so
# a figure per task needs many tasks between two readings.
#   own_cpu_ms PID
own_cpu_ms() {
  awk -v hz="$(getconf CLK_TCK)" '{print int($14 * 1000 / hz), int($15 * 1000 / hz)}' "/proc/$1/stat"
}

# Point the prepared agent at the server and give it one apache installation "web" of
# certificate 7 into $work/site, reloaded with the shell command RELOAD.
#   apache_installation RELOAD
apache_installation() {
  mkdir -p "$work/site"
  printf 'API_URL=http://127.0.0.1:%s\n' "$port" >"$work/agent/config/.env"
  cat >"$work/agent/config/certificates.yaml" <<YAML
certificates:
  - id: 7
    installations:
      - id: web
        type: apache
        config:
          cert_path: $work/site/cert.pem
          chain_path: $work/site/chain.pem
          key_path: $work/site/key.pem
          reload: "$1"
YAML
}
