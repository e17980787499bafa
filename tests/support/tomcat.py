"""A real Tomcat (Debian's tomcat10-common: catalina's jars, run with the system's Java) of the
test's own: its own CATALINA_BASE with one TLS connector on 127.0.0.1 on a free port that reads
the PKCS#12 keystore `keystore` under the password `password` and the alias `alias`. `restart`
is a script that stops it and starts it again (as `systemctl restart tomcat10` would) and
returns once it accepts connections: the agent runs it as the installation's reload."""
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

from tlsserver import free_port, served_pem

CATALINA_HOME = Path("/usr/share/tomcat10")
JAVA = shutil.which("java") or "/usr/bin/java"
PYTHON = "/usr/bin/python3"


class Tomcat:
    name = "tomcat"

    def __init__(self, workdir, password, alias="tomcat"):
        assert (CATALINA_HOME / "bin" / "bootstrap.jar").exists(), "tomcat10-common is missing: run scripts/setup-deps.sh"
        assert Path(JAVA).exists(), "java is missing: run scripts/setup-deps.sh"
        self.base = Path(workdir)
        for d in ("conf", "logs", "temp", "webapps", "work", "site"):
            (self.base / d).mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.address = f"127.0.0.1:{self.port}"
        self.keystore = self.base / "site" / "keystore.p12"
        self.password, self.alias = password, alias
        self.pid_file = self.base / "tomcat.pid"
        (self.base / "conf" / "server.xml").write_text(f"""<Server port="-1" shutdown="SHUTDOWN">
  <Service name="Catalina">
    <Connector port="{self.port}" address="127.0.0.1" protocol="org.apache.coyote.http11.Http11NioProtocol"
               SSLEnabled="true" maxThreads="4">
      <SSLHostConfig>
        <Certificate certificateKeystoreFile="{self.keystore}" certificateKeystorePassword="{password}"
                     certificateKeystoreType="PKCS12" certificateKeyAlias="{alias}"/>
      </SSLHostConfig>
    </Connector>
    <Engine name="Catalina" defaultHost="localhost">
      <Host name="localhost" appBase="webapps" autoDeploy="false" deployOnStartup="false"/>
    </Engine>
  </Service>
</Server>
""")
        os.chmod(self.base / "conf" / "server.xml", 0o600)  # it holds the password
        # A small, quick JVM: the client compiler only, one collector thread.
        java = (f"{JAVA} -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -Xmx128m -Dcatalina.home={CATALINA_HOME} "
                f"-Dcatalina.base={self.base} -Djava.io.tmpdir={self.base / 'temp'} "
                f"-cp {CATALINA_HOME}/bin/bootstrap.jar:{CATALINA_HOME}/bin/tomcat-juli.jar "
                "org.apache.catalina.startup.Bootstrap start")
        # Back once a TLS handshake succeeds, as a service manager's restart of a server that
        # reports itself ready would be (the first handshakes of a fresh JVM are slow).
        wait = (f"{PYTHON} -c 'import socket,ssl,sys,time\n"
                "c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); c.check_hostname = False; c.verify_mode = ssl.CERT_NONE\n"
                "end = time.monotonic() + 120\n"
                "while time.monotonic() < end:\n"
                "    try:\n"
                f"        c.wrap_socket(socket.create_connection((\"127.0.0.1\", {self.port}), 30)).close(); sys.exit(0)\n"
                "    except OSError: time.sleep(0.1)\n"
                "sys.exit(1)'")
        self.restart = self.base / "restart.sh"
        self.restart.write_text(
            "#!/bin/sh\n"
            f"pid=$(cat {self.pid_file} 2>/dev/null)\n"
            'if [ -n "$pid" ] && kill "$pid" 2>/dev/null; then\n'
            '  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done\n'
            "fi\n"
            f"setsid {java} >> {self.base / 'logs' / 'out.log'} 2>&1 < /dev/null &\n"
            f"echo $! > {self.pid_file}\n"
            f"exec {wait}\n")
        self.restart.chmod(0o755)

    def start(self):
        subprocess.run([str(self.restart)], check=True, timeout=150)
        return self

    def served_pem(self):
        return served_pem(self.port, timeout=5)

    def stop(self):
        try:
            pid = int(self.pid_file.read_text())
            os.kill(pid, signal.SIGTERM)
        except (OSError, ValueError):
            return
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except OSError:
                return
            time.sleep(0.1)
        os.kill(pid, signal.SIGKILL)
