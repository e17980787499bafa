"""A real nginx (Debian's nginx-light) of the test's own: a private configuration in a temporary
directory, one TLS server on 127.0.0.1 on a free port reading `site`/full.pem and `site`/key.pem."""
import os
import shutil
from pathlib import Path

from tlsserver import DaemonServer, free_port

NGINX = shutil.which("nginx", path=os.environ.get("PATH", "") + ":/usr/sbin") or "/usr/sbin/nginx"


class Nginx(DaemonServer):
    name = "nginx"

    def __init__(self, workdir):
        assert Path(NGINX).exists(), "nginx is missing: run scripts/setup-deps.sh"
        self.dir = Path(workdir)
        self.site = self.dir / "site"
        self.site.mkdir(parents=True, exist_ok=True)
        (self.dir / "tmp").mkdir(exist_ok=True)
        self.port = free_port()
        self.conf = self.dir / "nginx.conf"
        self.pid_file = self.dir / "nginx.pid"
        self.fullchain = self.site / "full.pem"
        self.key = self.site / "key.pem"
        (self.dir / "extra.conf").write_text("")
        user = "user nobody nogroup;\n" if os.geteuid() == 0 else ""
        tmp = self.dir / "tmp"
        self.conf.write_text(
            f"{user}worker_processes 1;\n"
            f"pid {self.pid_file};\n"
            f"error_log {self.dir / 'error.log'} warn;\n"
            f"events {{ worker_connections 512; }}\n"
            f"http {{\n"
            f"  access_log off;\n"
            f"  client_body_temp_path {tmp}/body; proxy_temp_path {tmp}/proxy;\n"
            f"  fastcgi_temp_path {tmp}/fastcgi; uwsgi_temp_path {tmp}/uwsgi; scgi_temp_path {tmp}/scgi;\n"
            f"  server {{\n"
            f"    listen 127.0.0.1:{self.port} ssl;\n"
            f"    ssl_certificate {self.fullchain};\n"
            f"    ssl_certificate_key {self.key};\n"
            f"    return 200 ok;\n"
            f"  }}\n"
            f"  include {self.dir / 'extra.conf'};\n"
            f"}}\n")
        base = f"{NGINX} -p {self.dir} -e {self.dir / 'error.log'} -c {self.conf}"
        self.reload = f"{base} -s reload"
        self.config_test = f"{base} -t -q"
        self.cmd = base.split()
        self.address = f"127.0.0.1:{self.port}"
        self.pid = None

    def install(self, files):
        self.fullchain.write_text(files["fullchain"])
        self.key.write_text(files["privkey"])
        os.chmod(self.key, 0o600)
