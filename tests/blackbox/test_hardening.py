"""Hostile servers, hostile configuration and a hostile local user: the token stays with its
server, keys stay inside the data directory, start-up fails in order, no answer holds the loop."""
import json
import os
import stat
import time

import pytest

from conftest import AGENT
from harness import Agent, RawServer
from test_network import make_certificates

CERT = {"id": 7, "status": "active", "common_name": "www.example.com", "cert_expiry_date_timestamp": "2027-01-01",
        "cert_expiry_days": 30, "files": {}}


def header_map(req):
    return {k.lower(): v for k, v in req["headers"]}


def first_line(agent, prefix):
    return next(l for l in agent.lines() if l.startswith(prefix))


def test_token_goes_only_to_the_origin_of_the_api_url(agent, devserver):
    other = devserver()
    api = devserver({"scripted": {
        "GET /get-task": [{"status": 302, "headers": {"Location": "/moved"}}],
        "GET /moved": [{"status": 307, "headers": {"Location": f"http://localhost:{other.port}/get-task"}}],
    }})
    a = agent(env_file=f"API_URL={api.url}\nAPI_TOKEN=tok-1\n").start()
    a.wait_for("No tasks available (20s)")
    a.interrupt()
    hops = api.requests()
    assert [h["path"] for h in hops] == ["/get-task", "/moved"]
    assert all(header_map(h)["x-vt-agent-token"] == "tok-1" for h in hops)  # same origin: the token goes along
    [elsewhere] = other.requests()
    assert elsewhere["path"] == "/get-task"
    assert "x-vt-agent-token" not in header_map(elsewhere)
    assert header_map(elsewhere)["accept"] == "application/json"


def test_https_is_never_given_up_for_http(agent, devserver, tmp_path):
    ca, cert, key = make_certificates(tmp_path / "pki")
    plain = devserver()
    target = f"http://127.0.0.1:{plain.port}/get-task"
    api = devserver({"scripted": {"GET /get-task": [{"status": 302, "headers": {"Location": target}}]}},
                    tls=(cert, key))
    a = agent(env_file=f"API_URL={api.url}\nAPI_TOKEN=tok-2\n", env={"SSL_CERT_FILE": str(ca)}).start()
    a.wait_for("No tasks available (20s)", timeout=30)  # the redirect is refused, the next poll is answered
    a.interrupt()
    assert first_line(a, "Error finding task:") == (
        f'Error finding task: Get "{api.url}/get-task": redirect to "{target}" refused: '
        "it would leave HTTPS for plain HTTP")
    assert plain.requests() == []


def test_a_password_in_the_api_url_is_never_printed(agent, devserver):
    server = devserver({"tasks": [{"id": 3, "certificate_id": 7, "task_type": "CSR_UPDATE"}],
                        "certificates": {"7": CERT}, "scripted": {"PATCH /certificates/7/csr": [{"status": 500}]}})
    url = server.url.replace("http://", "http://agent:s3cret@")
    a = agent(env_file=f"API_URL={url}\n").start()
    a.wait_for("No tasks available (20s)", timeout=30)
    a.interrupt()
    refused = agent(env_file="API_URL=http://agent:s3cret@127.0.0.1:1\n").start()
    refused.wait_for("Error finding task:")
    refused.interrupt()
    assert first_line(refused, "Error finding task:").startswith(
        'Error finding task: Get "http://agent:***@127.0.0.1:1/get-task": ')
    report = json.loads(server.requests("/report")[0]["body"])
    assert report["report"]["error"] == (f"error updating CSR: URL PETICION: {server.url.replace('http://', 'http://agent:***@')}"
                                         "/certificates/7/csr | API error: 500 Internal Server Error\n")
    for out in (a.stdout() + a.stderr(), refused.stdout() + refused.stderr(), json.dumps(server.requests())):
        assert "s3cret" not in out


def csr_task_server(devserver):
    return devserver({"tasks": [{"id": 1, "certificate_id": 7, "task_type": "CSR_UPDATE"}],
                      "certificates": {"7": CERT}})


def test_data_folders_are_0700_and_files_0600_whatever_the_umask(agent, devserver):
    server = csr_task_server(devserver)
    a = agent(env_file=f"API_URL={server.url}\n")
    old = os.umask(0)
    try:
        a.start()
    finally:
        os.umask(old)
    a.wait_for("No tasks available (20s)", timeout=60)
    a.interrupt()
    data = a.home / "data"
    dirs = [data] + [p for p in data.rglob("*") if p.is_dir()]
    assert len(dirs) == 8  # data, two trees, two certificate directories, two "new", the task records
    for d in dirs:
        assert stat.S_IMODE(d.stat().st_mode) == 0o700, d
    files = [p for p in data.rglob("*") if p.is_file()]
    # The key and CSR of the task, the lock the agent holds and its state file.
    assert {p.name for p in files} == {"key.key", "csr.csr", "agent.lock", "state.json"}
    for f in files:  # openssl's csr.csr too, which it makes with 0666 less the umask
        assert stat.S_IMODE(f.stat().st_mode) == 0o600, f


def test_a_planted_link_is_refused_and_nothing_written_through_it(agent, devserver, tmp_path):
    server = csr_task_server(devserver)
    a = agent(env_file=f"API_URL={server.url}\n")
    victim = tmp_path / "victim"
    victim.mkdir()
    (a.home / "data" / "private").mkdir(parents=True)
    link = a.home / "data" / "private" / "www.example.com_7"
    link.symlink_to(victim)
    a.start()
    a.wait_for("No tasks available (20s)", timeout=30)
    a.interrupt()
    report = json.loads(server.requests("/report")[0]["body"])
    assert report == {"status": "failed", "report": {
        "error": f"error generating CSR: refusing {link}: it is a symbolic link"}}
    assert list(victim.iterdir()) == []
    assert link.is_symlink()
    assert server.requests("/csr") == []


@pytest.mark.serial
def test_startup_fails_in_order(agent):
    doubling = "A=xxxxxxxx\n" + "A=$A$A\n" * 40
    aliases = lambda name, n: "[" + ", ".join(["*" + name] * n) + "]"
    bomb = ("i: &i {id: a, type: iis}\nc: &c {id: 1, installations: " + aliases("i", 3000) + "}\n"
            "certificates: " + aliases("c", 3000) + "\n")
    cases = [
        ("env is a directory", None, "", "Error loading .env file"),
        ("env doubles a value", doubling, "", "Error loading .env file"),
        ("yaml is a directory", "", None, "certificates.yaml: is a directory"),
        ("yaml alias bomb", "", bomb, "certificates.yaml: configuration too large: more than 100000 installations"),
    ]
    for name, env_file, yaml_text, error in cases:
        a = agent(env_file=env_file if env_file is not None else "", yaml_text=yaml_text or "")
        if env_file is None:
            (a.home / "config" / ".env").unlink()
            (a.home / "config" / ".env").mkdir()
        if yaml_text is None:
            (a.home / "config" / "certificates.yaml").unlink()
            (a.home / "config" / "certificates.yaml").mkdir()
        started = time.monotonic()
        code, out, err = a.run(timeout=60)
        assert code == 1, (name, out, err)
        assert error in err, (name, err)
        assert err.count("\n") == 1, (name, err)
        assert "started" not in out, name
        assert time.monotonic() - started < 30, name


@pytest.mark.serial
def test_running_out_of_memory_at_startup_ends_in_order(tmp_path):
    """A configuration file too large for the memory the agent may take: the same orderly exit.
    Its address space is capped with prlimit, which the sanitizer build cannot run under (and
    whose allocator aborts instead of failing), so this runs against the release build."""
    with open(AGENT, "rb") as f:
        if b"__asan_init" in f.read() or b"__tsan_init" in f.read():
            pytest.skip("needs a build without sanitizers (ctest --preset release)")
    # The .env line is the fixed one, without its cause; the exit status shows it was not an abort.
    # certificates.yaml is refused by its size before it is read.
    for name, error in ((".env", "Error loading .env file"),
                        ("certificates.yaml", ": larger than 4 MiB, the most a configuration may hold")):
        a = Agent(tmp_path / name, AGENT, launcher=("prlimit", f"--as={512 << 20}", "--"))
        os.truncate(a.home / "config" / name, 1 << 30)  # sparse: 1 GiB of zero bytes on no disk
        code, out, err = a.run(timeout=60)
        assert code == 1, (name, out, err)
        assert error in err, (name, err)
        assert err.count("\n") == 1, (name, err)
        assert "started" not in out, name


class TrickleServer(RawServer):
    """Answers every request with a head promising `length` bytes, then sends one byte every
    `interval` seconds (never, when interval is None)."""

    def __init__(self, interval, length=1000):
        self.interval, self.length = interval, length
        super().__init__(backlog=8)

    def serve(self, conn):
        with conn:
            try:
                conn.recv(65536)
                conn.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {self.length}\r\n\r\n".encode())
                while not self.stop.is_set():
                    if self.interval is None:
                        time.sleep(0.2)
                        continue
                    time.sleep(self.interval)
                    conn.sendall(b" ")
            except OSError:
                pass


@pytest.mark.serial
def test_each_limit_ends_a_slow_request_with_its_own_message(agent):
    silent, trickle = TrickleServer(None), TrickleServer(1.5)
    try:
        limits = {"VASTREL_HTTP_STALL_SECONDS": "3", "VASTREL_HTTP_REQUEST_SECONDS": "6"}
        stalled = agent(env_file=f"API_URL={silent.url}\n", env=limits).start()
        dripping = agent(env_file=f"API_URL={trickle.url}\n", env=limits).start()
        for a, url, cause, seconds in (
                (stalled, silent.url, "nothing received for 3 s", 3),
                (dripping, trickle.url, "no complete answer within 6 s (the limit for a whole request)", 6)):
            a.wait_for("Error finding task:", timeout=30)
            elapsed = time.time() - a.started
            a.interrupt()
            assert first_line(a, "Error finding task:") == f'Error finding task: Get "{url}/get-task": {cause}'
            assert seconds - 0.5 < elapsed < seconds + 5
    finally:
        silent.close()
        trickle.close()
