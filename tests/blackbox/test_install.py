"""Certificate installation end to end: the development server hands out CERT_INSTALL tasks for
certificates issued by a throwaway CA, and the agent installs them into a real Apache httpd."""
import json
import re
import stat
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from harness import wait_until  # noqa: E402
from installs import record, yaml_text  # noqa: E402
from pki import serial_of  # noqa: E402


def apache_config(h, **extra):
    cfg = {"cert_path": str(h.site / "cert.pem"), "chain_path": str(h.site / "chain.pem"),
           "key_path": str(h.site / "key.pem"), "reload": h.graceful}
    cfg.update(extra)
    return cfg


def run_tasks(agent, devserver, certificates, yaml, tasks, timeout=60, home=None):
    """Run the agent on `tasks` until it has nothing left to do; return the server and the parsed reports."""
    server = devserver({"tasks": tasks, "certificates": certificates})
    a = home or agent(yaml_text=yaml)
    (a.home / "config" / ".env").write_text(f"API_URL={server.url}\nAPI_TOKEN=tok\n")
    a.start()
    a.wait_for("No tasks available (20s)", timeout=timeout)
    a.interrupt()
    return a, server, [json.loads(r["body"]) for r in server.requests("/report")]


def snapshot(directory):
    return {p.name: (p.read_bytes(), stat.S_IMODE(p.stat().st_mode)) for p in sorted(directory.iterdir())}


def wait_served(h, serial):
    return wait_until(lambda: (pem := h.served_pem()) and serial_of(pem) == serial, 10,
                      f"apache serving serial {serial}")


def test_install_puts_the_certificate_into_service_and_a_renewal_switches_it(agent, devserver, ca, httpd):
    old = ca.issue("www.example.test", 0x100)
    h = httpd(old)
    assert serial_of(h.served_pem()) == "0100"
    first, renewed = ca.issue("www.example.test", 0x101), ca.issue("www.example.test", 0x102)
    yaml = yaml_text({21: [("web", "apache", apache_config(h))], 22: [("web", "apache", apache_config(h))]})

    a, server, reports = run_tasks(agent, devserver, {"21": record(21, first)}, yaml,
                                   [{"id": 1, "certificate_id": 21, "task_type": "CERT_INSTALL"}])
    wait_served(h, "0101")
    assert h.served_chain_length() == 2  # the chain file is in service too
    [report] = reports
    assert report["status"] == "completed"
    assert re.fullmatch(r'\{"status":"completed","report":\{"summary":\{"total":1,"success":1,"failed":0,'
                        r'"duration_ms":\d+\},"installations_results":\[\{"id":"web","type":"apache",'
                        r'"duration_ms":\d+,"message":""\}\]\}\}', server.requests("/report")[0]["body"])
    assert (h.site / "cert.pem").read_text() == first["cert"]
    assert (h.site / "chain.pem").read_text() == first["chain"]
    assert (h.site / "key.pem").read_text() == first["privkey"]
    assert stat.S_IMODE((h.site / "key.pem").stat().st_mode) == 0o600
    out = a.stdout()
    assert "*** TASK 1, TYPE: CERT_INSTALL\n=== Certificate ===\n  ID:           21\n" in out
    assert "Installation error" not in out
    assert first["privkey"][40:80] not in out  # the key shows at most as its 40-byte preview

    # The renewal comes as a second task in a later run of the same agent.
    _, _, reports = run_tasks(agent, devserver, {"22": record(22, renewed)}, yaml,
                              [{"id": 2, "certificate_id": 22, "task_type": "CERT_INSTALL"}], home=a)
    assert [r["status"] for r in reports] == ["completed"]
    assert len(reports[0]["report"]["installations_results"]) == 1
    wait_served(h, "0102")
    assert h.running()


def test_a_key_that_does_not_match_is_never_installed(agent, devserver, ca, httpd):
    old = ca.issue("www.example.test", 0x200)
    h = httpd(old)
    before = snapshot(h.site)
    # A certificate issued for one key, sent with another (a key renewed twice before issuance),
    # on a machine whose stored key is a third one. The key sent is not stored; the stored one
    # does not belong to the certificate either.
    mismatched = ca.issue("www.example.test", 0x201)
    mismatched["privkey"] = ca.issue("www.example.test", 0x202)["privkey"]
    yaml = yaml_text({23: [("web", "apache", apache_config(h))]})
    a = agent(yaml_text=yaml)
    stored = a.home / "data" / "private" / "www.example.test_23" / "new"
    stored.mkdir(parents=True)
    (stored / "key.key").write_text(ca.issue("www.example.test", 0x203)["privkey"])
    a, _, reports = run_tasks(agent, devserver, {"23": record(23, mismatched)}, yaml,
                              [{"id": 3, "certificate_id": 23, "task_type": "CERT_INSTALL"}], home=a)
    [report] = reports
    assert report["status"] == "failed"
    assert report["report"]["error"] == "private key does not match certificate"
    assert report["report"]["installations_results"][0]["message"] == (
        "Apache install failed: private key does not match certificate")
    assert "Installation error:  private key does not match certificate" in a.lines()
    assert ("Error storing the private key: not stored, the current key stays: private key does not match "
            "certificate") in a.lines()
    assert snapshot(h.site) == before
    assert h.running()
    assert serial_of(h.served_pem()) == "0200"


def test_a_failed_config_test_puts_every_file_back(agent, devserver, ca, httpd):
    old = ca.issue("www.example.test", 0x300)
    h = httpd(old, chain=False)
    (h.site / "cert.pem").chmod(0o644)
    before = snapshot(h.site)
    # Someone broke the configuration; the agent's test catches it before any reload.
    (h.dir / "extra.conf").write_text("NoSuchDirectiveHere on\n")
    new_chain = h.site / "chain-new.pem"  # did not exist before the installation
    cfg = apache_config(h, chain_path=str(new_chain), config_test=h.config_test)
    yaml = yaml_text({24: [("web", "apache", cfg)]})
    _, _, reports = run_tasks(agent, devserver, {"24": record(24, ca.issue("www.example.test", 0x301))}, yaml,
                              [{"id": 4, "certificate_id": 24, "task_type": "CERT_INSTALL"}])
    [report] = reports
    assert report["status"] == "failed"
    # The first line, then what the test printed (its last lines).
    first, said = report["report"]["error"].split("\n", 1)
    assert first == "apache config test failed: exit status 1; the previous files were restored"
    assert "NoSuchDirectiveHere" in said
    assert snapshot(h.site) == before
    assert not new_chain.exists()
    assert h.running()
    assert serial_of(h.served_pem()) == "0300"

    # With the configuration mended, the same installation goes through.
    (h.dir / "extra.conf").write_text("")
    _, _, reports = run_tasks(agent, devserver, {"24": record(24, ca.issue("www.example.test", 0x302))}, yaml,
                              [{"id": 5, "certificate_id": 24, "task_type": "CERT_INSTALL"}])
    assert [r["status"] for r in reports] == ["completed"]
    wait_served(h, "0302")
    assert new_chain.exists()


def test_verify_tls_reports_a_reload_that_did_not_put_the_certificate_into_service(agent, devserver, ca, httpd):
    h = httpd(ca.issue("www.example.test", 0x400))
    certs = {"31": record(31, ca.issue("www.example.test", 0x401)),
             "32": record(32, ca.issue("www.example.test", 0x402)),
             "33": record(33, ca.issue("www.example.test", 0x403))}
    yaml = yaml_text({
        31: [("web", "apache", apache_config(h, verify_tls=h.address))],
        32: [("web", "apache", apache_config(h, verify_tls=h.address, reload="true"))],
        33: [("web", "apache", apache_config(h, verify_tls=h.address, reload=h.stop_command))],
    })
    tasks = [{"id": 30 + i, "certificate_id": 30 + i, "task_type": "CERT_INSTALL"} for i in (1, 2, 3)]
    _, _, reports = run_tasks(agent, devserver, certs, yaml, tasks, timeout=90)
    assert [r["status"] for r in reports] == ["completed", "failed", "failed"]
    # A reload that does nothing: the old certificate is still served.
    assert reports[1]["report"]["error"] == (
        f"apache did not serve the new certificate: {h.address} served serial 0401, installed serial 0402 "
        "(server name sent: www.example.test)")
    # A reload that stopped the server: nobody answers.
    assert reports[2]["report"]["error"].startswith(
        f"apache did not serve the new certificate: no certificate from {h.address} within 10s: ")
    assert not h.running()


def test_installation_task_failures_and_unknown_types(agent, devserver, ca, tmp_path):
    files = ca.issue("host.example.test", 0x500)
    site = tmp_path / "site"
    site.mkdir()
    no_chain = {k: v for k, v in files.items() if k != "chain"}
    apache = {"fullchain_path": str(site / "full.pem"), "key_path": str(site / "key.pem"), "reload": "true"}
    certificates = {"41": record(41, files, "host.example.test"), "42": record(42, no_chain, "host.example.test"),
                    "43": record(43, no_chain, "host.example.test"), "44": record(44, files, "host.example.test")}
    yaml = yaml_text({
        42: [("full", "apache", apache)],
        43: [("other", "IIS", {"site": "Default Web Site"})],
        44: [("bad", "apache", {"key_path": str(site / "k.pem")}), ("unknown", "lighttpd", {}),
             ("good", "apache", apache)],
    })
    tasks = [{"id": 40 + i, "certificate_id": 40 + i, "task_type": "CERT_INSTALL"} for i in range(6)]
    a, server, reports = run_tasks(agent, devserver, certificates, yaml, tasks)
    errors = [r["report"].get("error", "") for r in reports]

    # 40: the download fails (no such certificate on the server): nothing else is reported.
    assert reports[0] == {"status": "failed", "report": {
        "error": f"URL PETICION: {server.url}/certificates/40/files | error: 404 Not Found"}}
    assert not (a.home / "data" / "certificates" / "host.example.test_40").exists()
    # 41: no entry in certificates.yaml: the files are stored all the same.
    assert reports[1] == {"status": "failed", "report": {"error": "certificate configuration not found (cert ID = 41)"}}
    stored = a.home / "data" / "certificates" / "host.example.test_41" / "cert"
    assert (stored / "cert.pem").read_text() == files["cert"]
    # 42: the chain is missing, but the full chain installation that follows succeeds.
    assert reports[2]["status"] == "completed" and errors[2] == ""
    assert (site / "full.pem").read_text() == files["cert"] + files["chain"]
    # 43: no installer ran: the validation error stands.
    assert reports[3]["status"] == "failed"
    assert errors[3] == "invalid certificate: missing required files: [chain]"
    assert reports[3]["report"]["installations_results"][0]["message"] == "Unknown installer type: IIS"
    # 44: a failure, an unknown type and a success: counted, and the task is not "completed".
    summary = reports[4]["report"]["summary"]
    assert (summary["total"], summary["success"], summary["failed"]) == (3, 1, 2)
    assert [r["message"] for r in reports[4]["report"]["installations_results"]] == [
        "Apache install failed: missing cert_path in installation config", "Unknown installer type: lighttpd", ""]
    assert [r["id"] for r in reports[4]["report"]["installations_results"]] == ["bad", "unknown", "good"]
    assert reports[4]["status"] == "failed" and errors[4] == "Unknown installer type: lighttpd"
    # 45: neither on the server nor configured.
    assert reports[5]["status"] == "failed"
    lines = a.lines()
    # Each installation that worked says so, naming certificate, installation and type.
    assert [line for line in lines if line.startswith("Installed ")] == [
        'Installed certificate 42 for installation "full" (apache)',
        'Installed certificate 44 for installation "good" (apache)']
    assert "Installation error:  Unknown installer type: lighttpd" in lines
    assert "Installation error:  certificate configuration not found (cert ID = 41)" in lines


GARBAGE_BLOCK = "-----BEGIN CERTIFICATE-----\naGVsbG8sIEkgYW0gbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"

# name, the file of the server's record that is replaced (by a function of the good files), the
# destination key of the `files` installation, the end of the installation's message
NOT_CERTIFICATES = [
    ("plain text as the full chain", "fullchain", lambda f: "hello, I am not a certificate\n", "fullchain_path",
     "fullchain.pem: holds no PEM certificate"),
    ("a PEM block of garbage as the certificate", "cert", lambda f: GARBAGE_BLOCK, "cert_path",
     "cert.pem: certificate 1 is not an X.509 certificate"),
    ("a chain that is not PEM", "chain", lambda f: "".join(f["chain"].splitlines()[1:-1]) + "\n", "chain_path",
     "chain.pem: holds no PEM certificate"),
    ("a full chain that begins with the chain", "fullchain", lambda f: f["chain"] + f["cert"], "fullchain_path",
     "fullchain.pem: does not begin with the certificate"),
    ("a key where the chain goes", "chain", lambda f: f["chain"] + f["privkey"], "chain_path",
     "chain.pem: PEM block 2 is \"PRIVATE KEY\", not \"CERTIFICATE\""),
]


def test_a_file_that_is_not_a_certificate_is_never_installed(agent, devserver, ca, tmp_path):
    certificates, installations, sites = {}, {}, {}
    for n, (name, field, bad, key, _) in enumerate(NOT_CERTIFICATES):
        cid = 70 + n
        files = ca.issue("host.example.test", 0x600 + n)
        files[field] = bad(files)
        certificates[str(cid)] = record(cid, files, "host.example.test")
        site = sites[cid] = tmp_path / f"site{n}"
        site.mkdir()
        (site / "dest.pem").write_text("the previous file\n")
        # No key destination: no key check reads the certificate.
        installations[cid] = [("web", "files", {key: str(site / "dest.pem"), "reload": f"touch '{site}/reloaded'"})]
    tasks = [{"id": cid, "certificate_id": cid, "task_type": "CERT_INSTALL"} for cid in installations]
    a, _, reports = run_tasks(agent, devserver, certificates, yaml_text(installations), tasks)
    assert len(reports) == len(NOT_CERTIFICATES)
    for (name, _, _, _, said), (cid, site), sent in zip(NOT_CERTIFICATES, sites.items(), reports):
        assert sent["status"] == "failed", name
        [result] = sent["report"]["installations_results"]
        stored = a.home / "data" / "certificates" / f"host.example.test_{cid}" / "cert"
        assert result["message"] == f"files install failed: {stored}/{said}", name
        assert sent["report"]["error"] == f"{stored}/{said}", name
        # Nothing written, nothing reloaded, nothing left beside the destination.
        assert sorted(p.name for p in site.iterdir()) == ["dest.pem"], name
        assert (site / "dest.pem").read_text() == "the previous file\n", name
