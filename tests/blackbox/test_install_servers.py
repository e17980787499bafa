"""Installations into a real nginx and a real HAProxy (Debian's packages, run by the test on
127.0.0.1 with their own configuration), and no client turned away while any of the three
servers reloads: a client connecting every 10 ms sees every handshake succeed, first with the
old certificate and then with the new one."""
import json
import re
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from haproxy import HAPROXY, HAProxy  # noqa: E402
from httpd import Httpd  # noqa: E402
from installs import record, run_tasks, snapshot, yaml_text  # noqa: E402
from nginx import NGINX, Nginx  # noqa: E402
from pki import CA, openssl, serial_of  # noqa: E402
from tlsserver import Prober, der_of  # noqa: E402


def nginx_server(tmp):
    s = Nginx(tmp / "nginx")
    broken = s.dir / "broken.conf"
    broken.write_text(s.conf.read_text().replace("return 200 ok;", "return 200 ok; no_such_directive on;"))
    s.type = "nginx"
    s.prefix = "nginx install failed: "
    s.config = lambda **extra: {"fullchain_path": str(s.fullchain), "key_path": str(s.key), "reload": s.reload,
                                **extra}
    s.failing_test = f"{NGINX} -p {s.dir} -e {s.dir / 'error.log'} -c {broken} -t -q"
    return s


def haproxy_server(tmp):
    s = HAProxy(tmp / "haproxy")
    broken = s.dir / "broken.cfg"
    broken.write_text("frontend broken\n  bind 127.0.0.1:notaport\n")
    s.type = "files"
    s.prefix = "files install failed: "
    s.config = lambda **extra: {"combined_path": str(s.combined), "reload": s.reload, **extra}
    s.failing_test = f"{HAPROXY} -c -q -f {s.conf} -f {broken}"
    return s


def apache_server(tmp):
    s = Httpd(tmp / "httpd")
    s.type = "apache"
    s.config = lambda **extra: {"cert_path": str(s.site / "cert.pem"), "chain_path": str(s.site / "chain.pem"),
                                "key_path": str(s.site / "key.pem"), "reload": s.graceful, **extra}
    return s


SERVERS = {"nginx": nginx_server, "haproxy": haproxy_server}


@pytest.mark.parametrize("kind", SERVERS)
def test_failed_installations_leave_the_old_certificate_and_a_good_one_goes_into_service(agent, devserver,
                                                                                           tmp_path, kind):
    ca = CA(tmp_path / "ca")
    old = ca.issue("www.example.test", 0x700)
    s = SERVERS[kind](tmp_path)
    s.install(old)
    try:
        s.start()
        before = snapshot(s.site)
        mismatched = ca.issue("www.example.test", 0x701)
        mismatched["privkey"] = ca.issue("www.example.test", 0x702)["privkey"]
        keyless = {k: v for k, v in ca.issue("www.example.test", 0x703).items() if k != "privkey"}
        certificates = {"71": record(71, mismatched), "72": record(72, keyless),
                        "73": record(73, ca.issue("www.example.test", 0x704))}
        yaml = yaml_text({71: [("web", s.type, s.config())], 72: [("web", s.type, s.config())],
                          73: [("web", s.type, s.config(config_test=s.failing_test))]})
        tasks = [{"id": cid, "certificate_id": cid, "task_type": "CERT_INSTALL"} for cid in (71, 72, 73)]
        _, reports = run_tasks(agent, devserver, certificates, yaml, tasks)
        errors = [r["report"]["error"] for r in reports]
        assert [r["status"] for r in reports] == ["failed"] * 3
        # A key that does not belong to the certificate is never installed (the store did not keep
        # it, and the report says so), nor an installation without a key, nor one whose
        # configuration test fails.
        assert errors[0] == ("the server's private key does not match the certificate; no key for this certificate "
                             "is stored")
        assert re.fullmatch(r"install (private key|combined file): open source: open \S+: no such file or directory",
                            errors[1]), errors[1]
        assert errors[2].split("\n")[0] == f"{s.type} config test failed: exit status 1; the previous files were restored"
        assert [r["report"]["installations_results"][0]["message"] for r in reports] == [s.prefix + e for e in errors]
        assert snapshot(s.site) == before
        assert s.running()
        assert serial_of(s.served_pem()) == "0700"
        s.stop()
        s.start()
        assert serial_of(s.served_pem()) == "0700"

        new = ca.issue("www.example.test", 0x705)
        yaml = yaml_text({74: [("web", s.type, s.config(config_test=s.config_test, verify_tls=s.address))]})
        _, reports = run_tasks(agent, devserver, {"74": record(74, new)}, yaml,
                               [{"id": 74, "certificate_id": 74, "task_type": "CERT_INSTALL"}])
        assert [r["status"] for r in reports] == ["completed"]
        assert serial_of(s.served_pem()) == "0705"
        s.stop()
        s.start()
        assert serial_of(s.served_pem()) == "0705"
    finally:
        s.stop()


@pytest.mark.parametrize("kind", ["apache", "nginx", "haproxy"])
def test_no_client_is_turned_away_while_the_server_reloads(agent, devserver, tmp_path, kind):
    ca = CA(tmp_path / "ca")
    old, new = ca.issue("www.example.test", 0x800), ca.issue("www.example.test", 0x801)
    s = {"apache": apache_server, **SERVERS}[kind](tmp_path)
    s.install(old)
    try:
        s.start()
        # verify_tls holds the task until the new certificate is served.
        yaml = yaml_text({81: [("web", s.type, s.config(verify_tls=s.address))]})
        with Prober(s.port) as prober:
            _, reports = run_tasks(agent, devserver, {"81": record(81, new)}, yaml,
                                   [{"id": 81, "certificate_id": 81, "task_type": "CERT_INSTALL"}])
            prober.wait_for(der_of(new["cert"]))
        assert [r["status"] for r in reports] == ["completed"], reports
        assert prober.errors() == []
        # Old first, new at the end, never anything else. While a reload hands over, the old
        # workers may still accept a few connections beside the new ones (nginx does), so the two
        # can alternate briefly.
        seen = prober.certificates()
        assert (seen[0], seen[-1]) == (der_of(old["cert"]), der_of(new["cert"]))
        assert set(seen) == {der_of(old["cert"]), der_of(new["cert"])}
    finally:
        s.stop()


def run_agent_once(a, devserver, scenario):
    """Run agent `a` (again) against a new development server with `scenario` until it has
    nothing left to do; return the server."""
    server = devserver(scenario)
    (a.home / "config" / ".env").write_text(f"API_URL={server.url}\nAPI_TOKEN=tok\n")
    a.start()
    a.wait_for("No tasks available (20s)", timeout=90)
    a.interrupt()
    return server


@pytest.mark.parametrize("kind, key, curve", [("apache", "ec384", "P-384"), ("nginx", "ec256", "P-256"),
                                              ("haproxy", "ec384", "P-384")])
def test_an_ec_key_made_here_goes_into_service(agent, devserver, tmp_path, kind, key, curve):
    # An RSA certificate in service; the agent makes an EC key and its CSR, the authority signs
    # the CSR, and the certificate comes back without a key: the agent's own key is installed
    # beside it, and the server is seen serving it.
    ca = CA(tmp_path / "ca")
    s = {"apache": apache_server, **SERVERS}[kind](tmp_path)
    s.install(ca.issue("www.example.test", 0x900, key="rsa2048"))
    try:
        s.start()
        yaml = yaml_text({91: [("web", s.type, s.config(verify_tls=s.address))]}, keys={91: {"key": key}})
        a = agent(yaml_text=yaml)
        server = run_agent_once(a, devserver, {
            "tasks": [{"id": 1, "certificate_id": 91, "task_type": "CSR_UPDATE"}],
            "certificates": {"91": record(91, {}, cn="www.example.test")}})
        csr = json.loads(server.requests("/csr")[0]["body"])["csr"]
        files = ca.sign(csr, "www.example.test", 0x901)
        server = run_agent_once(a, devserver, {
            "tasks": [{"id": 2, "certificate_id": 91, "task_type": "CERT_INSTALL"}],
            "certificates": {"91": record(91, files)}})

        report = json.loads(server.requests("/report")[0]["body"])
        assert report["status"] == "completed", report
        served = s.served_pem()
        assert serial_of(served) == "0901"
        assert f"NIST CURVE: {curve}" in openssl("x509", "-noout", "-text", stdin=served)
        key_file = a.home / "data" / "private" / "www.example.test_91" / "new" / "key.key"
        assert openssl("x509", "-noout", "-pubkey", stdin=served) == openssl("pkey", "-pubout", "-in", key_file)
    finally:
        s.stop()
