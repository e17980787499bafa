"""A real HAProxy (Debian's haproxy) of the test's own in master-worker mode (-W): one TLS
frontend on 127.0.0.1 on a free port reading the combined file `site`/haproxy.pem (full chain
followed by the key). SIGUSR2 to the master reloads it seamlessly: the listening sockets pass to
the new worker, so no connection is refused."""
import os
import shutil
from pathlib import Path

from tlsserver import DaemonServer, free_port

HAPROXY = shutil.which("haproxy", path=os.environ.get("PATH", "") + ":/usr/sbin") or "/usr/sbin/haproxy"


class HAProxy(DaemonServer):
    name = "haproxy"

    def __init__(self, workdir):
        assert Path(HAPROXY).exists(), "haproxy is missing: run scripts/setup-deps.sh"
        self.dir = Path(workdir)
        self.site = self.dir / "site"
        self.site.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.conf = self.dir / "haproxy.cfg"
        self.pid_file = self.dir / "haproxy.pid"
        self.combined = self.site / "haproxy.pem"
        self.conf.write_text(
            "global\n"
            f"  pidfile {self.pid_file}\n"
            f"  stats socket {self.dir / 'admin.sock'} mode 600 level admin expose-fd listeners\n"
            "defaults\n"
            "  mode http\n"
            "  timeout connect 5s\n  timeout client 5s\n  timeout server 5s\n"
            "frontend tls\n"
            f"  bind 127.0.0.1:{self.port} ssl crt {self.combined}\n"
            "  http-request return status 200 content-type text/plain string ok\n")
        self.cmd = [HAPROXY, "-W", "-D", "-q", "-f", str(self.conf), "-p", str(self.pid_file)]
        self.reload = f"kill -USR2 $(cat {self.pid_file})"
        self.config_test = f"{HAPROXY} -c -q -f {self.conf}"
        self.address = f"127.0.0.1:{self.port}"
        self.pid = None

    def install(self, files):
        self.combined.write_text(files["fullchain"] + files["privkey"])
        os.chmod(self.combined, 0o600)
