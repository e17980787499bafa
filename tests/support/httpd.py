"""A real Apache httpd (Debian's apache2) of the test's own: a private configuration in a
temporary directory, one TLS virtual host on 127.0.0.1 on a free port, stopped by its pid file."""
import os
import shutil
import signal
import ssl
import subprocess
import time
from pathlib import Path

from harness import wait_until
from tlsserver import free_port

APACHE2 = shutil.which("apache2", path=os.environ.get("PATH", "") + ":/usr/sbin") or "/usr/sbin/apache2"
MODULES = Path("/usr/lib/apache2/modules")


class Httpd:
    """Apache serving `site`/cert.pem with `site`/key.pem (and `site`/chain.pem when `chain`);
    `extra.conf` beside the configuration is included, so a test can break the configuration."""

    def __init__(self, workdir, chain=True):
        assert Path(APACHE2).exists(), "apache2 is missing: run scripts/setup-deps.sh"
        self.dir = Path(workdir)
        self.site = self.dir / "site"
        self.site.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.conf = self.dir / "httpd.conf"
        self.pid_file = self.dir / "httpd.pid"
        self.error_log = self.dir / "error.log"
        (self.dir / "extra.conf").write_text("")
        user = "User nobody\nGroup nogroup\n" if os.geteuid() == 0 else ""
        chain_line = f"  SSLCertificateChainFile {self.site / 'chain.pem'}\n" if chain else ""
        self.conf.write_text(
            f"ServerRoot {self.dir}\n"
            f"ServerName 127.0.0.1\n"
            f"PidFile {self.pid_file}\n"
            f"ErrorLog {self.error_log}\n"
            f"DefaultRuntimeDir {self.dir}\n"
            f"LogLevel warn\n"
            f"LoadModule mpm_event_module {MODULES / 'mod_mpm_event.so'}\n"
            f"LoadModule authz_core_module {MODULES / 'mod_authz_core.so'}\n"
            f"LoadModule ssl_module {MODULES / 'mod_ssl.so'}\n"
            f"{user}"
            f"Listen 127.0.0.1:{self.port}\n"
            f"<VirtualHost 127.0.0.1:{self.port}>\n"
            f"  SSLEngine on\n"
            f"  SSLCertificateFile {self.site / 'cert.pem'}\n"
            f"  SSLCertificateKeyFile {self.site / 'key.pem'}\n"
            f"{chain_line}"
            f"</VirtualHost>\n"
            f"Include {self.dir / 'extra.conf'}\n")
        self.address = f"127.0.0.1:{self.port}"
        self.graceful = f"{APACHE2} -f {self.conf} -k graceful"
        self.stop_command = f"{APACHE2} -f {self.conf} -k stop"
        self.config_test = f"{APACHE2} -f {self.conf} -t"
        self.pid = None

    def install(self, files):
        """Put `files` (from pki.CA.issue) where the virtual host reads them."""
        (self.site / "cert.pem").write_text(files["cert"])
        (self.site / "chain.pem").write_text(files["chain"])
        (self.site / "key.pem").write_text(files["privkey"])
        os.chmod(self.site / "key.pem", 0o600)

    def start(self):
        subprocess.run([APACHE2, "-f", str(self.conf), "-k", "start"], check=True, capture_output=True)
        self.pid = int(wait_until(lambda: self.pid_file.exists() and self.pid_file.read_text().strip(), 10,
                                  "apache pid file"))
        wait_until(self.served_pem, 10, "apache serving TLS")
        return self

    def served_pem(self):
        """Return the certificate the server presents now (PEM), or None when nobody answers."""
        try:
            return ssl.get_server_certificate(("127.0.0.1", self.port), timeout=2)
        except (OSError, ssl.SSLError):
            return None

    def served_chain_length(self):
        out = subprocess.run(["openssl", "s_client", "-connect", self.address, "-showcerts"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=10).stdout
        return out.count("-----BEGIN CERTIFICATE-----")

    def running(self):
        if self.pid is None:
            return False
        try:
            os.kill(self.pid, 0)
        except ProcessLookupError:
            return False
        # A zombie left for our reaping counts as gone.
        try:
            state = Path(f"/proc/{self.pid}/stat").read_text().split(")")[-1].split()[0]
        except OSError:
            return False
        return state != "Z"

    def stop(self):
        if self.pid_file.exists():
            pid = int(self.pid_file.read_text().strip() or 0)
            if pid:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        if self.pid:
            deadline = time.monotonic() + 10
            while self.running() and time.monotonic() < deadline:
                time.sleep(0.05)
