"""The fault matrix: the built agent against hostile servers and hostile children, all at once.

Every row runs its own agent beside the others until its first heartbeat. For each it checks
a clear line, the loop's rhythm (10 s after an error, 20 s after an empty poll), the heartbeat
on its 30 s grid, the token seen by no server but the API's, nothing written outside data/,
and the previous key generation intact.
"""
import json
import os
import socket
import stat
import threading
import time
from pathlib import Path

from harness import RawServer

STALL, WHOLE = 3, 8  # the request limits for this run (VASTREL_HTTP_STALL_SECONDS / _REQUEST_SECONDS)
TOKEN = "tok-matrix"
DIR = "www.example.com_7"
CERT = {"id": 7, "status": "active", "common_name": "www.example.com", "cert_expiry_date_timestamp": "2027-01-01",
        "cert_expiry_days": 30, "files": {}}
CSR_TASK = {"id": 5, "certificate_id": 7, "task_type": "CSR_UPDATE"}


def read_request(conn, buf):
    """Read one request from `conn` (bytes already read in `buf[0]`); None at end of stream."""
    while b"\r\n\r\n" not in buf[0]:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        buf[0] += chunk
    head, rest = buf[0].split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    method, path, _ = lines[0].split(" ", 2)
    headers = [tuple(l.split(":", 1)) for l in lines[1:] if ":" in l]
    headers = [(k.strip(), v.strip()) for k, v in headers]
    length = int(dict((k.lower(), v) for k, v in headers).get("content-length", "0"))
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        rest += chunk
    buf[0] = rest[length:]
    return {"time": time.time(), "method": method, "path": path, "headers": headers,
            "body": rest[:length].decode("utf-8", "replace")}


def answer(conn, status, body=b"", headers=()):
    if isinstance(body, str):
        body = body.encode()
    head = f"HTTP/1.1 {status}\r\nContent-Length: {len(body)}\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in headers)
    conn.sendall(head.encode() + b"\r\n" + body)


class Server(RawServer):
    """The server API on 127.0.0.1. The first poll (or the first `count` requests for it) meets
    `fault`; everything else is answered as a well-behaved server would."""

    def __init__(self, fault=None, count=1, first_task=None):
        self.fault, self.count, self.first_task = fault, count, first_task
        self.faulted = 0
        self.requests = []
        self.lock = threading.Lock()
        self.other = None  # where the "other origin" fault sends the agent
        super().__init__()

    def serve(self, conn):
        buf = [b""]
        try:
            with conn:
                while not self.stop.is_set():
                    req = read_request(conn, buf)
                    if req is None:
                        return
                    with self.lock:
                        self.requests.append(req)
                        faulty = req["path"] == "/get-task" and self.fault and self.faulted < self.count
                        if faulty:
                            self.faulted += 1
                    if faulty:
                        if not self.fault(self, conn):
                            return  # the fault has closed the connection (or left it hanging)
                    else:
                        self._normal(conn, req)
        except OSError:
            pass

    def _normal(self, conn, req):
        path, method = req["path"], req["method"]
        if path == "/get-task":
            with self.lock:
                task, self.first_task = self.first_task, None
            answer(conn, "200 OK", json.dumps({"task": task}))
        elif path == "/heartbeat":
            answer(conn, "200 OK", "ok")
        elif path == "/certificates/7" or (path == "/certificates/7/csr" and method == "PATCH"):
            answer(conn, "200 OK", json.dumps(CERT))
        elif path.endswith("/report"):
            answer(conn, "200 OK", '{"task":null}')
        else:
            answer(conn, "404 Not Found", "{}")

    def polls(self):
        return [r for r in self.requests if r["path"] == "/get-task"]


# ---- Faults: each acts on the connection; True keeps the connection for further requests.

def hang(server, conn):
    while not server.stop.is_set():
        time.sleep(0.2)
    return False


def garbage(server, conn):
    conn.sendall(b"\x00\xffgarbage that is not HTTP\r\n\r\n")
    return False


def status_500(server, conn):
    answer(conn, "500 Internal Server Error", "{}")
    return True


def redirect_loop(server, conn):
    answer(conn, "302 Found", "", [("Location", "/get-task")])
    return True


def other_origin(server, conn):
    answer(conn, "302 Found", "", [("Location", f"http://localhost:{server.other.port}/get-task")])
    return True


def body_64mib(server, conn):
    conn.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {64 << 20}\r\n\r\n".encode())
    chunk = b" " * (1 << 20)
    for _ in range(64):
        conn.sendall(chunk)
    return False


def drip(server, conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")
    while not server.stop.is_set():
        time.sleep(0.5)
        conn.sendall(b" ")
    return False


def members_200k(server, conn):
    body = "{" + ",".join(f'"m{i}":{i}' for i in range(200_000)) + ',"task":null}'
    answer(conn, "200 OK", body)
    return True


def fake_openssl(bin_dir, failing):
    bin_dir.mkdir(parents=True, exist_ok=True)
    script = bin_dir / "openssl"
    script.write_text('#!/bin/sh\nif [ "$1" = %s ]; then\n'
                      '  while [ $# -gt 0 ]; do [ "$1" = -out ] && echo half > "$2"; shift; done\n'
                      '  echo "fake openssl: failing on purpose" >&2; exit 1\nfi\nexec /usr/bin/openssl "$@"\n' % failing)
    script.chmod(0o755)
    return bin_dir


def hanging_openssl(bin_dir):
    """An openssl that never ends and has started a child of its own; both note their pids."""
    bin_dir.mkdir(parents=True, exist_ok=True)
    script = bin_dir / "openssl"
    script.write_text(f'#!/bin/sh\necho $$ >> "{bin_dir}/pids"\nsleep 600 &\necho $! >> "{bin_dir}/pids"\nwait\n')
    script.chmod(0o755)
    return bin_dir


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except FileNotFoundError:
        return False


# name, fault, how many requests it spoils, the clear line, seconds the poll takes, pause after it
ROWS = [
    ("refused", None, 0, 'Error finding task: Get "{url}/get-task": ', 0, 10),
    ("never answers", hang, 1, f'Error finding task: Get "{{url}}/get-task": nothing received for {STALL} s', STALL, 10),
    ("garbage", garbage, 1, 'Error finding task: Get "{url}/get-task": ', 0, 10),
    ("500", status_500, 1, "Error finding task: API error: 500 Internal Server Error", 0, 10),
    ("redirect loop", redirect_loop, 10, 'Error finding task: Get "{url}/get-task": stopped after 10 redirects', 0, 10),
    ("redirect to another origin", other_origin, 1, "No tasks available (20s)", 0, 20),
    ("64 MiB body", body_64mib, 1, f'Error finding task: Get "{{url}}/get-task": answer body larger than {32 << 20} bytes',
     0, 10),
    ("slow drip", drip, 1,
     f'Error finding task: Get "{{url}}/get-task": no complete answer within {WHOLE} s (the limit for a whole request)',
     WHOLE, 10),
    ("200,000 members", members_200k, 1, "No tasks available (20s)", 0, 20),
    ("openssl missing", None, 0, 'Error updating CSR:  error generating CSR: exec: "openssl": executable file not found'
     ' in $PATH', 0, 0),
    ("openssl failing", None, 0, "Error updating CSR:  error generating CSR: exit status 1", 0, 0),
    # Within the run the hung openssl is still inside its time-out: no line, but the heartbeat.
    ("openssl hangs", None, 0, None, 0, 0),
]


class Watch:
    """Notes the time at which each line of the agent's output appeared."""

    def __init__(self, agent):
        self.agent, self.seen, self.stop = agent, [], threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self.stop.is_set():
            lines = self.agent.stdout().split("\n")[:-1]
            now = time.time()
            for line in lines[len(self.seen):]:
                self.seen.append((now - self.agent.started, line))
            time.sleep(0.05)


def tree(root, skip):
    """Every path below `root` with its content (files) or mode (directories), `skip` left out."""
    out = {}
    for p in sorted(root.rglob("*")):
        if any(p == s or s in p.parents for s in skip):
            continue
        out[str(p.relative_to(root))] = p.read_bytes() if p.is_file() and not p.is_symlink() else oct(p.lstat().st_mode)
    return out


def test_fault_matrix(agent, tmp_path):
    runs = []
    servers = []
    try:
        for name, fault, count, line, took, pause in ROWS:
            env = {"VASTREL_HTTP_STALL_SECONDS": str(STALL), "VASTREL_HTTP_REQUEST_SECONDS": str(WHOLE)}
            first_task = None
            if name.startswith("openssl"):
                first_task = CSR_TASK
                if name == "openssl missing":
                    env["PATH"] = str(tmp_path / "no-openssl")
                elif name == "openssl hangs":
                    env["PATH"] = f"{hanging_openssl(tmp_path / 'hanging-openssl')}:{os.environ.get('PATH', '/usr/bin:/bin')}"
                else:
                    env["PATH"] = f"{fake_openssl(tmp_path / 'failing-openssl', 'req')}:{os.environ.get('PATH', '/usr/bin:/bin')}"
            if name == "refused":
                closed = socket.socket()
                closed.bind(("127.0.0.1", 0))
                url = f"http://127.0.0.1:{closed.getsockname()[1]}"
                closed.close()
                server = None
            else:
                server = Server(fault, count, first_task)
                servers.append(server)
                url = server.url
                if fault is other_origin:
                    server.other = Server()
                    servers.append(server.other)
            a = agent(env_file=f"API_URL={url}\nAPI_TOKEN={TOKEN}\n", env=env)
            for tree_name, file in (("private", "key.key"), ("csr", "csr.csr")):
                d = a.home / "data" / tree_name / DIR
                for gen in ("new", "backup"):
                    (d / gen).mkdir(parents=True)
                    (d / gen / file).write_text(f"{gen.upper()} {file}")
            before = tree(a.root, [a.home / "data", a.root / "stdout", a.root / "stderr"])
            runs.append((name, line, took, pause, url, server, a, before))

        for name, *_, a, _ in runs:
            a.start()
        watches = {id(a): Watch(a) for *_, a, _ in runs}
        # Until every agent's first heartbeat has been seen (30 s in), and a second more for the
        # lines due with it; each agent's stop time is noted, for the rows that show one line.
        deadline = time.monotonic() + 120
        while not all(any("eartbeat" in l for _, l in list(w.seen)) for w in watches.values()):
            assert time.monotonic() < deadline, "no heartbeat from every agent within 120 s"
            time.sleep(0.2)
        time.sleep(1)
        stopped = {}
        for *_, a, _ in runs:
            stopped[id(a)] = time.time() - a.started
            a.interrupt()
        for w in watches.values():
            w.stop.set()

        failures = []
        for name, line, took, pause, url, server, a, before in runs:
            seen = watches[id(a)].seen
            try:
                check_row(name, line and line.replace("{url}", url), took, pause, server, a, before, seen,
                          stopped[id(a)])
            except AssertionError as e:
                failures.append(f"{name}: {e}\n  output: {[(round(t, 1), l) for t, l in seen]}")
        assert not failures, "\n".join(failures)
    finally:
        for s in servers:
            s.close()


def check_row(name, line, took, pause, server, a, before, seen, stopped):
    lines = [l for _, l in seen]
    work = [(t, l) for t, l in seen if "Heartbeat" not in l and "heartbeat" not in l and l.startswith(
        ("Error finding task", "No tasks available", "Error updating CSR"))]
    if line is None:
        check_hung(a, work, seen)
        # Cut off by the stop, the generation leaves its "staging" for the next run to clear.
        check_files(a, before, {"backup", "new", "staging"})
        return
    # A clear line, first.
    assert work, "no line from the loop"
    assert work[0][1].startswith(line), f"first line {work[0][1]!r}, wanted {line!r}"
    assert "\x00" not in a.stdout()
    # The rhythm: the fault takes what its limit allows, then the loop pauses as usual. Times
    # count from the start line; the sanitizer build on a busy machine is allowed some seconds.
    started = next(t for t, l in seen if l.endswith("Vastrel Agent started"))
    seen = [(t - started, l) for t, l in seen]
    work = [(t - started, l) for t, l in work]
    t0, first = work[0]
    assert took - 1 < t0 < took + 8, f"first line after {t0:.1f} s, wanted about {took} s"
    if len(work) > 1:
        gap = work[1][0] - t0
        assert pause - 1 < gap < pause + 4, f"{gap:.1f} s between the first two lines, wanted {pause} s"
        # After an idle poll 20 s; after a second failed poll in a row 20 s ±20 % (the backoff).
        expected_next = 20
        spread = 0 if work[1][1].startswith("No tasks") else 4
        if len(work) > 2:
            gap2 = work[2][0] - work[1][0]
            assert expected_next - spread - 1 < gap2 < expected_next + spread + 4, f"{gap2:.1f} s before the third line"
    else:
        # The next line was not due before the stop (with some seconds for a busy machine).
        assert t0 + pause > stopped - started - 4, "the loop stopped after its first line"
    # The heartbeat on its grid, unaffected by the fault.
    beats = [(t, l) for t, l in seen if "eartbeat" in l]
    assert beats, "no heartbeat"
    assert 29 < beats[0][0] < 32, f"first heartbeat after {beats[0][0]:.1f} s"
    if server is not None:
        assert beats[0][1] == "\u2764\ufe0f Heartbeat sent successfully ", beats[0][1]
        # The token went to the API's own server on every request, and nowhere else.
        assert all(dict((k.lower(), v) for k, v in r["headers"]).get("x-vt-agent-token") == TOKEN
                   for r in server.requests)
        if server.other is not None:
            assert server.other.requests, "the other origin was never asked"
            assert all("x-vt-agent-token" not in (k.lower() for k, _ in r["headers"]) for r in server.other.requests)
    check_files(a, before)


def check_hung(a, work, seen):
    """The loop waits on the hung openssl without a word; the heartbeat goes on; the stop ends
    openssl and its child; nothing is rotated."""
    assert not work, f"a line from the loop while openssl hangs: {work}"
    beats = [l for _, l in seen if "eartbeat" in l]
    assert beats and beats[0] == "\u2764\ufe0f Heartbeat sent successfully ", beats
    pids = [int(p) for p in (Path(a.env["PATH"].split(":")[0]) / "pids").read_text().split()]
    assert len(pids) == 2, pids  # openssl and its child, both started
    assert a.proc.returncode == 0, a.proc.returncode  # the agent has been stopped by now
    assert not [p for p in pids if alive(p)], f"still running after the stop: {pids}"


def check_files(a, before, generations=frozenset({"backup", "new"})):
    # Nothing written outside data/, and the previous key generation intact.
    assert tree(a.root, [a.home / "data", a.root / "stdout", a.root / "stderr"]) == before
    for tree_name, file in (("private", "key.key"), ("csr", "csr.csr")):
        d = a.home / "data" / tree_name / DIR
        assert {p.name for p in d.iterdir()} <= generations, f"{tree_name}: {list(d.iterdir())}"
        assert {"backup", "new"} <= {p.name for p in d.iterdir()}, f"{tree_name}: {list(d.iterdir())}"
        for gen in ("new", "backup"):
            assert (d / gen / file).read_text() == f"{gen.upper()} {file}"
    for p in (a.home / "data").rglob("*"):
        assert not p.is_symlink()
        if p.is_dir():
            assert stat.S_IMODE(p.stat().st_mode) & 0o022 == 0, p
    assert a.stderr() == "", a.stderr()
