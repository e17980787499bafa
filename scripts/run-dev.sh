#!/usr/bin/env bash
# Set up, build, and run the agent against the bundled development server for a while,
# through every task kind it has (CSR renewal, installation, an unsupported type),
# showing what it does; then stop it with Ctrl+C as an administrator would.
# SECONDS_TO_RUN (default 35) sets how long the agent runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# The certificate that the demo installs: issued by a throwaway CA made here with openssl,
# filled into the scenario's "@CERT@", "@CHAIN@", "@FULLCHAIN@" and "@KEY@".
bash scripts/setup-deps.sh
demo=$(mktemp -d /tmp/vastrel-demo-pki.XXXXXX)
trap 'rm -rf "$demo"' EXIT
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$demo/ca.key" -out "$demo/ca.pem" -subj "/CN=Vastrel Demo CA" -days 30 2>/dev/null
openssl req "${ec[@]}" -keyout "$demo/key.pem" -subj /CN=shop.example.test 2>/dev/null |
  openssl x509 -req -CA "$demo/ca.pem" -CAkey "$demo/ca.key" -days 30 -out "$demo/cert.pem" 2>/dev/null
/usr/bin/python3 - "$demo" >"$demo/scenario.json" <<'PY'
import json, sys
demo = sys.argv[1]
read = lambda name: open(f"{demo}/{name}").read()
cert, chain = read("cert.pem"), read("ca.pem")
text = open("tools/demo-scenario.json").read()
for mark, value in (("@CERT@", cert), ("@CHAIN@", chain), ("@FULLCHAIN@", cert + chain), ("@KEY@", read("key.pem"))):
    text = text.replace(f'"{mark}"', json.dumps(value))
print(text)
PY
source scripts/devserver-lib.sh
prepare_agent vastrel-dev --scenario "$demo/scenario.json"
trap 'kill $server 2>/dev/null || true; rm -rf "$demo"' EXIT
cat >"$work/agent/config/.env" <<ENV
API_URL=http://127.0.0.1:$port
API_TOKEN=dev-token
ORG="Vastrel Demo"
COUNTRY=ES
STATE=Madrid
LOCALITY=Madrid
ENV
chmod 600 "$work/agent/config/.env"  # the token's file: the agent warns when others can read it
mkdir -p "$work/site"
sed "s|@SITE@|$work/site|g" tools/demo-certificates.yaml >"$work/agent/config/certificates.yaml"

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
echo "== files the apache and files installations put in place:"
ls -l "$work/site"
