"""The real vastrel-agent.exe under Wine on CERT_INSTALL tasks for the native Windows types
"rdp", "sqlserver" and "ldaps": Wine's registry, certificate stores, key containers and service
manager are real; the SQL Server service is a stand-in of our own (MSSQL$TEST, which records its
starts and stop requests) and the directory an LDAP listener of the test's own. A probe program
of the test reads the registry and the stores and signs with the imported key, apart from the
agent's code."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import installer_texts as t  # noqa: E402
from harness import SOURCE, Agent, DevServer, wait_until  # noqa: E402
from ldap_standin import LdapStandin  # noqa: E402
from pki import CA, openssl  # noqa: E402

EXE = os.environ.get("VASTREL_AGENT_EXE") or str(SOURCE / "build" / "windows" / "vastrel-agent.exe")
NATIVE = Path(os.environ.get("VASTREL_WINNATIVE") or SOURCE / "build" / "windows" / "tests" / "winnative")
WINE = [str(SOURCE / "scripts" / "wine-run.sh")]
WINE_ENV = {k: os.environ[k] for k in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "HOME") if k in os.environ}
CN = "dc1.example.test"


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def probe(*args):
    out = subprocess.run([*WINE, str(NATIVE / "vastrel-probe.exe"), *args], env=dict(os.environ, **WINE_ENV),
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, (out.returncode, out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1]) if args[0] == "state" else None


def thumbprint(pem):
    line = openssl("x509", "-noout", "-fingerprint", "-sha1", stdin=pem)
    return line.strip().split("=", 1)[1].replace(":", "").upper()


def issue(ca, serial):
    key = openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048")
    files = ca.issue(CN, serial, key_text=key)
    return files, thumbprint(files["cert"])


def record(cid, files):
    rec = t.cert_record(cid, CN)
    rec["files"] = {"cert": files["cert"], "chain": files["chain"], "fullchain": files["fullchain"],
                    "privkey": files["privkey"], "certpfx": t.sample_pfx()}
    return rec


class Host:
    """The agent under Wine on one host, run once per phase against a server of its own."""

    def __init__(self, tmp_path, yaml_text, env):
        self.tmp = tmp_path
        self.env = env
        self.agent = Agent(tmp_path / "host", EXE, "", yaml_text, env, launcher=WINE)
        # The agent stores a sent key only when openssl finds that it belongs to the certificate:
        # the bundled openssl.exe goes beside it (Wine's PATH has none).
        openssl_dir = os.environ.get("VASTREL_WIN_OPENSSL")
        assert openssl_dir, "VASTREL_WIN_OPENSSL comes from scripts/test-windows.sh"
        shutil.copy2(Path(openssl_dir) / "openssl.exe", self.agent.home / "openssl.exe")
        shutil.copy2(SOURCE / "packaging" / "windows" / "openssl.cnf", self.agent.home / "openssl.cnf")
        self.servers = []

    def serve(self, task_id, cid, files):
        server = DevServer(self.tmp / f"server{task_id}", {
            "tasks": [{"id": task_id, "certificate_id": cid, "task_type": "CERT_INSTALL"}],
            "certificates": {str(cid): record(cid, files)}})
        self.servers.append(server)
        env_file = self.agent.home / "config" / ".env"
        env_file.write_text(f"API_URL={server.url}\nAPI_TOKEN=tok\n")
        env_file.chmod(0o600)
        return server

    def run(self, task_id, cid, files):
        """Run the agent until it has reported task `task_id` and asked again; return the report."""
        server = self.serve(task_id, cid, files)
        self.agent.start()
        self.agent.wait_for("No tasks available (20s)", timeout=240)
        assert self.agent.interrupt() == 0
        reports = [json.loads(r["body"]) for r in server.requests("/report")]
        assert len(reports) == 1, reports
        return reports[0]

    def close(self):
        self.agent.kill()
        for s in self.servers:
            s.stop()


def test_rdp_sqlserver_and_ldaps_installed_replaced_refused_and_put_back_after_a_kill(tmp_path):
    ca = CA(tmp_path / "ca")
    (first, a), (second, b), (third, c), (fourth, d) = (issue(ca, n) for n in (0x11, 0x12, 0x13, 0x14))
    service_log = tmp_path / "service.log"
    probe("setup", windows_path(NATIVE / "vastrel-standin-service.exe"), windows_path(service_log))
    ldap = LdapStandin()
    every = [("remote-desktop", "rdp", {}), ("sql", "sqlserver", {"instance": "TEST"}), ("directory", "ldaps", {})]
    again = [(i, k, dict(cfg, remove_previous="true")) for i, k, cfg in every]
    yaml_text = (t.yaml_for(7, every) + t.yaml_for(8, again).replace("certificates:\n", "")
                 + t.yaml_for(9, [("sql", "sqlserver", {"instance": "NOPE"})]).replace("certificates:\n", "")
                 + t.yaml_for(10, [("sql", "sqlserver", {"instance": "TEST"})]).replace("certificates:\n", ""))
    host = Host(tmp_path, yaml_text, dict(WINE_ENV, VASTREL_LDAP_PORT=str(ldap.port)))
    try:
        # The first certificate, everywhere.
        report = host.run(1, 7, first)
        assert report["status"] == "completed", report
        assert [r["message"] for r in report["report"]["installations_results"]] == ["", "", ""]
        state = probe("state", a)
        assert state["rdp"] == a
        assert state["sql"] == a.lower()
        assert a in state["my"] and a in state["ntds"]
        assert state["keys"][a] and state["signs"][a], state
        assert service_log.read_text().split() == ["start", "stop-requested", "stopped", "start"]
        assert ldap.modifies() == [("", [(0, "renewServerCertificate", ["1"])])]

        # The second, with remove_previous: the first is gone from both stores with its key.
        report = host.run(2, 8, second)
        assert report["status"] == "completed", report
        state = probe("state", a, b)
        assert (state["rdp"], state["sql"]) == (b, b.lower())
        assert b in state["my"] and b in state["ntds"]
        assert a not in state["my"] and a not in state["ntds"], state
        assert state["keys"] == {a: False, b: True}
        assert state["signs"][b]

        # An instance that is not there: named, and nothing changed.
        report = host.run(3, 9, third)
        assert report["status"] == "failed"
        assert 'SQL Server instance "NOPE" is not installed' in report["report"]["error"], report
        after = probe("state", c)
        assert (after["rdp"], after["sql"], after["my"], after["ntds"]) == (b, b.lower(), state["my"], state["ntds"])
        assert after["keys"][c] is False

        # A kill while the instance restarts, after its value was written: the next start puts
        # the value back, removes the new certificate and its key, and reports the task.
        (tmp_path / "service.log.delay").write_text("60000")
        server = host.serve(4, 10, fourth)
        host.agent.start()
        wait_until(lambda: service_log.read_text().count("stop-requested") >= 3 or None, 240,
                   "the fourth task's restart:\n" + host.agent.stdout())
        assert probe("state", d)["sql"] == d.lower()
        host.agent.kill()
        (tmp_path / "service.log.delay").unlink()
        host.agent.start()
        host.agent.wait_for("No tasks available (20s)", timeout=240)
        assert host.agent.interrupt() == 0
        reports = [json.loads(r["body"]) for r in server.requests("/report")]
        assert [r["status"] for r in reports] == ["failed"], reports
        assert reports[0]["report"]["error"] == 'the agent stopped during the task: installations restored: "sql"'
        final = probe("state", d)
        assert (final["rdp"], final["sql"]) == (b, b.lower())
        assert d not in final["my"] and final["keys"][d] is False
    finally:
        host.close()
        ldap.close()
