#!/usr/bin/python3
"""Development server for Vastrel Agent: speaks the server API on 127.0.0.1.

It hands out tasks from a scenario file, records every request (reports, heartbeats,
CSR uploads), and serves certificate records. Only for development and tests.

Scenario file (JSON):
  {"tasks": [{"id": 1, "certificate_id": 7, "task_type": "CSR_UPDATE"}, ...],
   "certificates": {"7": {"id": 7, "common_name": "host.example.com", "files": {...}}},
   "scripted": {"GET /get-task": [{"status": 500}, {"body": "garbage"}, {"hang": true}]}}
Scripted answers for "METHOD /path" are used once each, in order, before the normal answer.
An answer may hold: status, reason, body (raw text), json (any value), headers (a map),
delay (seconds), hang.

Recorded requests: GET /_dev/requests (a JSON list), or the --log file (one JSON object a line).
"""
import argparse
import json
import re
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class State:
    def __init__(self, scenario):
        self.lock = threading.Lock()
        self.tasks = list(scenario.get("tasks", []))
        self.certificates = {str(k): v for k, v in scenario.get("certificates", {}).items()}
        self.scripted = {k: list(v) for k, v in scenario.get("scripted", {}).items()}
        self.requests = []
        self.log = None

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
            if self.log:
                self.log.write(json.dumps(entry) + "\n")
                self.log.flush()

    def next_scripted(self, key):
        with self.lock:
            queue = self.scripted.get(key)
            if queue:
                return queue.pop(0)
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vastrel-devserver"
    sys_version = ""
    # Buffered: the status line, the header and a small body leave in one send, as from other
    # servers. Unbuffered, the header went out alone and the body waited for the client's
    # delayed acknowledgement (about 40 ms a request on Linux), and the client woke twice.
    wbufsize = 1 << 16

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("devserver: " + (fmt % args) + "\n")

    def _handle(self):
        state = self.server.state
        length = self.headers.get("Content-Length")
        body = self.rfile.read(int(length)) if length else b""
        path = self.path
        entry = {
            "time": time.time(),
            "method": self.command,
            "path": path,
            "request_line": self.requestline,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        if path.startswith("/_dev/"):
            return self._dev(path)
        state.record(entry)
        if self.server.verbose:
            shown = entry["body"] if len(entry["body"]) < 300 else entry["body"][:300] + "..."
            print(f"devserver: {self.command} {path} {shown}", flush=True)

        scripted = state.next_scripted(f"{self.command} {path.split('?')[0]}")
        if scripted is not None:
            return self._scripted(scripted)
        return self._default(path, body)

    def _dev(self, path):
        state = self.server.state
        if path == "/_dev/requests":
            with state.lock:
                return self._send(200, json.dumps(state.requests))
        return self._send(404, "{}")

    def _scripted(self, answer):
        if answer.get("hang"):
            # Accept the request and never answer; the connection stays open.
            self.server.hanging.append(self.connection)
            time.sleep(answer.get("hang_seconds", 3600))
            self.close_connection = True
            return
        if answer.get("delay"):
            time.sleep(answer["delay"])
        if "json" in answer:
            body = json.dumps(answer["json"])
        else:
            body = answer.get("body", "")
        return self._send(answer.get("status", 200), body, answer.get("reason"), answer.get("headers"))

    def _default(self, path, body):
        state = self.server.state
        p = path.split("?")[0]
        if self.command == "GET" and p.endswith("/get-task"):
            with state.lock:
                task = state.tasks.pop(0) if state.tasks else None
            return self._send(200, json.dumps({"task": task}))
        if self.command == "POST" and re.search(r"/task/-?\d+/report$", p):
            return self._send(200, json.dumps({"task": None}))
        if self.command == "POST" and p.endswith("/heartbeat"):
            return self._send(200, "ok")
        m = re.search(r"/certificates/(-?\d+)(/files|/csr)?$", p)
        if m:
            cert = state.certificates.get(m.group(1))
            if cert is None:
                return self._send(404, json.dumps({"error": "certificate not found"}))
            if m.group(2) == "/csr" and self.command == "PATCH":
                try:
                    csr = json.loads(body or b"null")["csr"]
                except (ValueError, KeyError, TypeError):
                    return self._send(400, json.dumps({"error": "bad csr body"}))
                with state.lock:
                    cert["csr"] = csr
                shown = {k: v for k, v in cert.items() if k != "files"}
                return self._send(200, json.dumps(shown))
            if self.command == "GET" and m.group(2) == "/files":
                return self._send(200, json.dumps(cert))
            if self.command == "GET" and m.group(2) is None:
                shown = {k: v for k, v in cert.items() if k != "files"}
                return self._send(200, json.dumps(shown))
        return self._send(404, json.dumps({"error": "not found"}))

    def _send(self, status, body, reason=None, headers=None):
        data = body.encode("utf-8") if isinstance(body, str) else body
        if reason is not None:
            self.send_response_only(status, reason)
            self.send_header("Server", self.version_string())
            self.send_header("Date", self.date_time_string())
        else:
            self.send_response(status)
        self.send_header("Content-Type", "application/json")
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = _handle


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, default=8080)
    ap.add_argument("--port-file", help="write the bound port here once listening")
    ap.add_argument("--scenario", help="scenario JSON file")
    ap.add_argument("--log", help="append recorded requests here, one JSON object a line")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--quiet", action="store_true")
    args = ap.parse_args()

    scenario = {}
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = json.load(f)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = State(scenario)
    server.verbose = not args.quiet
    server.hanging = []
    if args.log:
        server.state.log = open(args.log, "a", encoding="utf-8")
    scheme = "http"
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    port = server.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        import os
        os.replace(args.port_file + ".tmp", args.port_file)
    if not args.quiet:
        print(f"devserver: listening on {scheme}://127.0.0.1:{port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
