"""Shared test helpers: waiting, and the development server run as a child process."""
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.request
from pathlib import Path

SOURCE = Path(os.environ.get("VASTREL_SOURCE", Path(__file__).resolve().parents[2]))
DEVSERVER = SOURCE / "tools" / "devserver.py"
PYTHON = "/usr/bin/python3"


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


class DevServer:
    def __init__(self, workdir, scenario, tls=None):
        self.dir = workdir
        self.dir.mkdir(parents=True, exist_ok=True)
        scenario_file = self.dir / "scenario.json"
        scenario_file.write_text(json.dumps(scenario))
        port_file = self.dir / "port"
        cmd = [PYTHON, str(DEVSERVER), "--port", "0", "--port-file", str(port_file),
               "--scenario", str(scenario_file), "--quiet"]
        if tls:
            cmd += ["--tls-cert", str(tls[0]), "--tls-key", str(tls[1])]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=open(self.dir / "stderr", "w"))
        self.port = int(wait_until(lambda: port_file.exists() and port_file.read_text(), 10, "devserver port"))
        self.scheme = "https" if tls else "http"
        self.url = f"{self.scheme}://127.0.0.1:{self.port}"

    def requests(self, path_part=None):
        import ssl
        ctx = ssl._create_unverified_context()
        with urllib.request.urlopen(f"{self.url}/_dev/requests", context=ctx if self.scheme == "https" else None) as r:
            reqs = json.loads(r.read())
        if path_part:
            reqs = [q for q in reqs if path_part in q["path"]]
        return reqs

    def stop(self):
        self.proc.kill()
        self.proc.wait()



class Agent:
    """The agent executable `exe` copied into `root`/agent with its config/, run from another
    directory through `launcher` (for example Wine) with a small, explicit environment."""

    def __init__(self, root, exe, env_file="", yaml_text="", env=None, launcher=()):
        self.root = root
        self.home = root / "agent"
        (self.home / "config").mkdir(parents=True)
        self.exe = self.home / Path(exe).name
        shutil.copy2(exe, self.exe)
        self.launcher = list(launcher)
        if env_file is not None:
            (self.home / "config" / ".env").write_text(env_file)
            # It holds the token: readable by its owner only, or the agent warns.
            (self.home / "config" / ".env").chmod(0o600)
        if yaml_text is not None:
            (self.home / "config" / "certificates.yaml").write_text(yaml_text)
        self.cwd = root / "elsewhere"
        self.cwd.mkdir()
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
                    "ASAN_OPTIONS": "detect_leaks=0"}
        self.env.update(env or {})
        self.proc = None

    def start(self, *args):
        self.out_path = self.root / "stdout"
        self.err_path = self.root / "stderr"
        self.proc = subprocess.Popen([*self.launcher, str(self.exe), *args], cwd=self.cwd, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=open(self.out_path, "wb"),
                                     stderr=open(self.err_path, "wb"))
        self.started = time.time()
        return self

    def run(self, *args, timeout=20):
        self.start(*args)
        self.proc.wait(timeout=timeout)
        return self.proc.returncode, self.stdout(), self.stderr()

    def stdout(self):
        return self.out_path.read_bytes().decode("utf-8", "replace")

    def stderr(self):
        return self.err_path.read_bytes().decode("utf-8", "replace")

    def lines(self):
        return self.stdout().splitlines()

    def wait_for(self, text, timeout=20, count=1):
        return wait_until(lambda: self.stdout().count(text) >= count or None, timeout, f"{text!r} x{count} in "
                          f"agent output:\n{self.stdout() if self.proc else ''}")

    def interrupt(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)
        return self.proc.wait(timeout=10)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class RawServer:
    """A TCP server on 127.0.0.1 that hands every connection to `serve(conn)` in a thread of its
    own, for answers no well-behaved HTTP server would give. `close` stops accepting."""

    def __init__(self, backlog=16):
        self.stop = threading.Event()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(backlog)
        self.port = self.listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        self.listener.settimeout(0.2)
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        raise NotImplementedError

    def close(self):
        self.stop.set()
        self.listener.close()
