"""TLS verification and proxies, against servers on 127.0.0.1 only."""
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest


def make_certificates(d):
    """A private CA and a server certificate for 127.0.0.1 and localhost signed by it."""
    d.mkdir(parents=True, exist_ok=True)
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=Vastrel Test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=127.0.0.1")
    (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    return d / "ca.pem", d / "server.pem", d / "server.key"


def test_tls_is_verified(agent, devserver, tmp_path):
    ca, cert, key = make_certificates(tmp_path / "pki")
    server = devserver(tls=(cert, key))

    refused = agent(env_file=f"API_URL={server.url}\n").start()  # the test CA is not trusted
    refused.wait_for("Error finding task: ")
    refused.interrupt()
    line = next(l for l in refused.lines() if l.startswith("Error finding task: "))
    assert line.startswith(f'Error finding task: Get "{server.url}/get-task": ')
    assert "certificate" in line.lower()
    assert server.requests("/get-task") == []

    trusted = agent(env_file=f"API_URL={server.url}\n", env={"SSL_CERT_FILE": str(ca)}).start()
    trusted.wait_for("No tasks available (20s)")
    trusted.interrupt()
    assert len(server.requests("/get-task")) == 1


class RecordingProxy:
    """Answers every request itself and remembers its request line."""

    def __init__(self):
        seen = self.seen = []

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                seen.append(self.requestline)
                body = b'{"task":null}'
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_POST = do_GET

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


def test_http_proxy_from_environment_but_never_for_loopback(agent, devserver):
    proxy = RecordingProxy()
    try:
        server = devserver()
        proxy_url = f"http://127.0.0.1:{proxy.port}"
        # Upper-case HTTP_PROXY, given in the environment file, for a host name that is not loopback.
        remote = agent(env_file=f"HTTP_PROXY={proxy_url}\nAPI_URL=http://agent-api.invalid:8080\n").start()
        remote.wait_for("No tasks available (20s)")
        remote.interrupt()
        assert proxy.seen == ["GET http://agent-api.invalid:8080/get-task HTTP/1.1"]

        for name in ("HTTP_PROXY", "http_proxy"):
            local = agent(env_file=f"API_URL={server.url}\n", env={name: proxy_url}).start()
            local.wait_for("No tasks available (20s)")
            local.interrupt()
        assert len(proxy.seen) == 1
        assert len(server.requests("/get-task")) == 2

        # NO_PROXY names the host: reached directly (and so its name fails to resolve).
        direct = agent(env_file=f"API_URL=http://agent-api.invalid:8080\n",
                       env={"http_proxy": proxy_url, "NO_PROXY": "agent-api.invalid"}).start()
        direct.wait_for("Error finding task: ")
        direct.interrupt()
        assert len(proxy.seen) == 1
    finally:
        proxy.close()


@pytest.mark.serial
def test_tls_handshake_is_bounded(agent, tmp_path):
    """A peer that accepts the connection and never speaks TLS is given up after 10 s."""
    import socket
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    held = []
    stop = threading.Event()

    def accept():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(listener.accept()[0])
            except OSError:
                pass

    threading.Thread(target=accept, daemon=True).start()
    try:
        url = f"https://127.0.0.1:{listener.getsockname()[1]}"
        a = agent(env_file=f"API_URL={url}\n").start()
        line = a.wait_for("Error finding task: ", timeout=30)
        elapsed = time.time() - a.started
        a.interrupt()
        first = next(l for l in a.lines() if l.startswith("Error finding task: "))
        assert first == f'Error finding task: Get "{url}/get-task": SSL connection timeout'
        assert 9 < elapsed < 20
    finally:
        stop.set()
        listener.close()
        for c in held:
            c.close()


def test_redirects_and_body_limit(agent, devserver):
    hop = {"status": 302, "headers": {"Location": "/get-task"}}
    big = "{}" + " " * 300
    server = devserver({"scripted": {"GET /get-task": [hop] * 9 + [{"json": {"task": None}}] + [hop] * 10
                                     + [{"status": 200, "body": big}, {"status": 500, "body": big}]}})
    a = agent(env_file=f"API_URL={server.url}\n",
              env={"VASTREL_HTTP_MAX_BODY_BYTES": "100"}).start()
    a.wait_for("Error finding task: ", timeout=60, count=3)
    a.interrupt()
    lines = [l for l in a.lines() if "Heartbeat" not in l]
    url = f"{server.url}/get-task"
    assert lines[1] == "No tasks available (20s)"            # nine redirects: ten requests in all
    assert lines[2].startswith(f'Error finding task: Get "{url}": ')  # a tenth redirect is too many
    assert "redirect" in lines[2].lower()
    assert lines[3] == f'Error finding task: Get "{url}": answer body larger than 100 bytes'
    assert lines[4] == "Error finding task: API error: 500 Internal Server Error"
    assert len(server.requests("/get-task")) == 22
