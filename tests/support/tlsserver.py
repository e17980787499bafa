"""What the test's own TLS servers share: a port on 127.0.0.1 no other test takes, the certificate presented
now, and a client that keeps connecting while an installation runs."""
import fcntl
import os
import random
import signal
import socket
import ssl
import subprocess
import threading
import time
from pathlib import Path

from harness import wait_until


# Ports for the servers the tests start, below the range the kernel hands out to outgoing
# connections (32768 and up), so that no client's socket takes one between its choice and the
# server's bind. Each is held by an exclusive lock on a file of its own for as long as the test
# process lives: parallel workers, and other test runs on the machine, never pick the same one.
PORTS = range(20000, 32000)
LOCK_DIR = Path(os.environ.get("TMPDIR", "/tmp")) / "vastrel-test-ports"
_held = {}  # port: the descriptor whose lock holds it (a second one in this process would share the lock)


def free_port():
    """Return a port of 127.0.0.1 that nobody listens on and no other test process will pick."""
    LOCK_DIR.mkdir(exist_ok=True)
    start = random.randrange(len(PORTS))
    for i in range(len(PORTS)):
        port = PORTS[(start + i) % len(PORTS)]
        if port in _held:
            continue
        fd = os.open(LOCK_DIR / str(port), os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the servers bind
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                os.close(fd)
                continue
        _held[port] = fd
        return port
    raise RuntimeError("no free port for a test server")


def served_pem(port, timeout=2):
    """Return the certificate the server on `port` presents now (PEM), or None when nobody answers."""
    try:
        return ssl.get_server_certificate(("127.0.0.1", port), timeout=timeout)
    except (OSError, ssl.SSLError):
        return None


class DaemonServer:
    """A server that puts itself in the background and writes its pid to `pid_file`; a subclass
    sets `name`, `cmd` (the start command), `pid_file` and `port`. SIGTERM stops it, master and
    workers alike."""

    def start(self):
        subprocess.run(self.cmd, check=True, capture_output=True)
        self.pid = int(wait_until(lambda: self.pid_file.exists() and self.pid_file.read_text().strip(), 10,
                                  f"{self.name} pid file"))
        wait_until(self.served_pem, 10, f"{self.name} serving TLS")
        return self

    def served_pem(self):
        return served_pem(self.port)

    def running(self):
        try:
            os.kill(self.pid, 0)
            return True
        except (ProcessLookupError, TypeError):
            return False

    def stop(self):
        if self.pid:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            deadline = time.monotonic() + 10
            while self.running() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.pid = None


class Prober:
    """A client that makes a full TLS handshake with 127.0.0.1:`port` every `interval` seconds
    and records, in order, the DER certificate of each handshake or the error it met."""

    def __init__(self, port, interval=0.01):
        self.port = port
        self.interval = interval
        self.results = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        while not self._stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as raw:
                    with ctx.wrap_socket(raw) as tls:
                        self.results.append(("ok", tls.getpeercert(binary_form=True)))
            except (OSError, ssl.SSLError) as e:
                self.results.append(("error", repr(e)))
            time.sleep(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def certificates(self):
        """Return the certificates seen, each run of equal ones once, in order (errors as text)."""
        runs = []
        for kind, value in self.results:
            item = value if kind == "ok" else ("error", value)
            if not runs or runs[-1] != item:
                runs.append(item)
        return runs

    def errors(self):
        return [value for kind, value in self.results if kind == "error"]

    def wait_for(self, der, timeout=10):
        """Wait until a handshake has presented certificate `der` (a loaded machine may not have
        probed again between the server's switch and the end of the task)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not any(v == der for k, v in list(self.results) if k == "ok"):
            time.sleep(0.05)


def der_of(pem):
    return ssl.PEM_cert_to_DER_cert(pem)
