"""What the test's own TLS servers share: a free port on 127.0.0.1, the certificate presented
now, and a client that keeps connecting while an installation runs."""
import os
import signal
import socket
import ssl
import subprocess
import threading
import time

from harness import wait_until


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
