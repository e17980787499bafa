"""What the store and the command runner guarantee when things go wrong: a full disk under data/
leaves files absent (never cut short) and says so, no PFX of an earlier store is imported, a key
sent by the server that does not belong to the certificate never replaces the current key, and a
program's output reaches the report at most once and bounded."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import installer_texts as t  # noqa: E402
from installs import record  # noqa: E402
from pki import serial_of  # noqa: E402

FAKES = Path(os.environ.get("VASTREL_FAKES") or Path(__file__).resolve().parents[2] / "build" / "dev" / "tests" / "fakes")
CN = "www.example.test"
THUMBPRINT = "9F3A61C0DE11BA5E7711C0FFEE2B52C4D5E6F701"
BINDINGS = json.dumps([{"protocol": "https", "bindingInformation": "*:443:", "sslFlags": 0}])


@pytest.fixture
def small_disk():
    """Mount a tmpfs of the given size (KiB) on a directory, for a full disk; skipped without root."""
    mounted = []

    def mount(directory, kib):
        if os.geteuid() != 0:
            pytest.skip("mounting a tmpfs needs root")
        directory.mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={kib}k,mode=0755", "tmpfs", str(directory)], check=True)
        mounted.append(directory)

    yield mount
    for directory in mounted:
        subprocess.run(["umount", "-l", str(directory)], check=False)


def host_env(tmp_path, rules):
    """The environment that puts the PowerShell stand-ins first on PATH with `rules`."""
    (tmp_path / "rules.json").write_text(json.dumps(rules))
    return {"PATH": f"{FAKES}:{os.environ.get('PATH', '/usr/bin:/bin')}",
            "VASTREL_FAKE_RULES": str(tmp_path / "rules.json"), "VASTREL_FAKE_LOG": str(tmp_path / "calls.jsonl")}


def run(agent, devserver, a, certificates, tasks, yaml=None, env=None):
    """Run the agent `a` (made when None) on `tasks` until it has nothing left to do; return it,
    the server and the parsed reports."""
    server = devserver({"tasks": tasks, "certificates": certificates})
    if a is None:
        a = agent(yaml_text=yaml, env=env)
    (a.home / "config" / ".env").write_text(f"API_URL={server.url}\nAPI_TOKEN=tok\n")
    a.start()
    a.wait_for("No tasks available (20s)", timeout=60)
    a.interrupt()
    return a, server, [json.loads(r["body"]) for r in server.requests("/report")]


def install_task(task_id, cid):
    return {"id": task_id, "certificate_id": cid, "task_type": "CERT_INSTALL"}


def imports(tmp_path):
    return [c for c in t.recorded_calls(tmp_path / "calls.jsonl") if "Import-PfxCertificate" in " ".join(c["argv"])]


def apache(h):
    return {"cert_path": str(h.site / "cert.pem"), "chain_path": str(h.site / "chain.pem"),
            "key_path": str(h.site / "key.pem"), "reload": h.graceful}


# A full disk under data/: the file that does not fit is absent and a line names it; the task fails.
FULL_DISK = [
    pytest.param("apache", lambda issued, big: {**issued, "chain": big, "fullchain": issued["cert"] + big},
                 ["cert.pem"], ["write {cert}/chain.pem: no space left on device",
                                "write {cert}/fullchain.pem: no space left on device"],
                 id="chain-too-big"),
    # Room for the key and the three PEM files, none for the PFX that openssl builds.
    pytest.param("iis", lambda issued, big: issued, ["cert.pem", "chain.pem", "fullchain.pem"],
                 ["failed to generate PFX: openssl wrote an incomplete {cert}/cert.pfx (0 bytes), "
                  "0 bytes free on its disk"],
                 id="no-room-for-the-pfx"),
]


@pytest.mark.parametrize("kind,files,stored,lines", FULL_DISK)
def test_a_full_disk_under_data_stores_no_part_of_a_file(agent, devserver, ca, httpd, small_disk, tmp_path,
                                                          kind, files, stored, lines):
    old = ca.issue(CN, 0x600)
    issued = ca.issue(CN, 0x601)
    big = issued["chain"] * (40 * 1024 // len(issued["chain"]) + 1)
    if kind == "apache":
        h = httpd(old)
        chain_before = (h.site / "chain.pem").read_bytes()
        yaml, env = t.yaml_for(61, [("web", "apache", apache(h))]), None
    else:
        yaml, env = t.yaml_for(61, [("web", "iis", {"site": "Default Web Site"})]), host_env(
            tmp_path, t.host_rules("Default Web Site", THUMBPRINT, THUMBPRINT, BINDINGS))
    a = agent(yaml_text=yaml, env=env)
    # One page each for the key, the three PEM files, the agent's lock file, its state file and
    # the record of the task:
    # none for a PFX.
    small_disk(a.home / "data", 28)
    a, _, reports = run(agent, devserver, a, {"61": record(61, files(issued, big))}, [install_task(1, 61)])

    [report] = reports
    assert report["status"] == "failed", report
    cert_dir = a.home / "data" / "certificates" / f"{CN}_61" / "cert"
    assert sorted(p.name for p in cert_dir.iterdir()) == stored
    sent = files(issued, big)
    for name in stored:  # whole, as sent
        assert (cert_dir / name).read_text() == sent[name.removesuffix(".pem")]
    for line in lines:
        assert f"Error storing the certificate: {line.format(cert=cert_dir)}" in a.lines()
    assert (a.home / "data" / "private" / f"{CN}_61" / "new" / "key.key").read_text() == issued["privkey"]
    if kind == "apache":
        # No part of the chain reaches the server. (What the installer leaves of the other
        # destinations when a source is missing is the installer's own matter.)
        assert (h.site / "chain.pem").read_bytes() == chain_before
        assert h.running()
    else:
        assert imports(tmp_path) == []


# The first task delivers only a PFX; the second, for the same certificate, the PEM files.
STALE_PFX = [
    # No key sent and none stored: no PFX can be built, and the first one must not be imported.
    pytest.param(False, "failed", 0, id="no-key"),
    # The key comes with the certificate: a new PFX is built and imported.
    pytest.param(True, "completed", 1, id="with-key"),
]


@pytest.mark.parametrize("with_key,status,imported", STALE_PFX)
def test_no_pfx_of_an_earlier_store_is_imported(agent, devserver, ca, tmp_path, with_key, status, imported):
    issued = ca.issue(CN, 0x700)
    env = host_env(tmp_path, t.host_rules("Default Web Site", THUMBPRINT, THUMBPRINT, BINDINGS))
    yaml = t.yaml_for(71, [("web", "iis", {"site": "Default Web Site"})])
    a, _, reports = run(agent, devserver, None, {"71": record(71, {"certpfx": t.sample_pfx()})},
                        [install_task(1, 71)], yaml, env)
    assert [r["status"] for r in reports] == ["completed"]
    assert len(imports(tmp_path)) == 1

    second = {k: v for k, v in issued.items() if with_key or k != "privkey"}
    _, _, reports = run(agent, devserver, a, {"71": record(71, second)}, [install_task(2, 71)])
    [report] = reports
    assert report["status"] == status, report
    assert len(imports(tmp_path)) == 1 + imported
    pfx = a.home / "data" / "certificates" / f"{CN}_71" / "cert" / "cert.pfx"
    if with_key:
        assert pfx.read_bytes()[:1] == b"\x30"  # a PKCS#12 file openssl built, not the first task's
    else:
        assert not pfx.exists()
        # The reason the PFX is missing, not the missing file.
        message = report["report"]["installations_results"][0]["message"]
        assert message.startswith("IIS install failed: failed to generate PFX: exit status 1\n"), message
        assert "key.key" in message and "PFX file not found" not in message
        [line] = [x for x in a.lines() if x.startswith("Error storing the certificate: ")]
        assert line.startswith("Error storing the certificate: failed to generate PFX: exit status 1: ")
        assert len(line) > len("Error storing the certificate: failed to generate PFX: exit status 1: ")


# After CSR_UPDATE made a key here, the certificate for it comes with a key from the server.
SERVER_KEY = [
    pytest.param(lambda ca, generated: ca.issue(CN, 0x802)["privkey"], False,
                 "private key does not match certificate", id="another-certificates-key"),
    pytest.param(lambda ca, generated: "not a key\n", False, "cannot read certificate or private key: ",
                 id="not-a-key"),
    # The key that does belong to the certificate replaces the generated one, which becomes the backup.
    pytest.param(None, True, None, id="the-certificates-own-key"),
]


@pytest.mark.parametrize("sent_key,replaced,reason", SERVER_KEY)
def test_a_key_that_does_not_belong_to_the_certificate_never_replaces_the_current_key(
        agent, devserver, ca, httpd, sent_key, replaced, reason):
    h = httpd(ca.issue(CN, 0x800))
    yaml = t.yaml_for(81, [("web", "apache", apache(h))])
    a, _, reports = run(agent, devserver, None, {"81": record(81, {})},
                        [{"id": 1, "certificate_id": 81, "task_type": "CSR_UPDATE"}], yaml)
    assert [r["status"] for r in reports] == ["completed"]
    private = a.home / "data" / "private" / f"{CN}_81"
    generated = (private / "new" / "key.key").read_text()

    if replaced:
        files = ca.issue(CN, 0x801)  # issued for a key of the server's, sent with it
    else:
        files = {**ca.issue(CN, 0x801, key_text=generated), "privkey": sent_key(ca, generated)}
    # Delivered twice: each store would have pushed the generated key one generation further.
    _, _, reports = run(agent, devserver, a, {"81": record(81, files)}, [install_task(2, 81), install_task(3, 81)])
    assert [r["status"] for r in reports] == ["completed", "completed"], reports
    assert h.running() and serial_of(h.served_pem()) == "0801"
    if replaced:
        assert (private / "new" / "key.key").read_text() == files["privkey"]
        assert (private / "backup" / "key.key").read_text() == files["privkey"]  # the same key, stored twice
        assert "Error storing the private key" not in a.stdout()
    else:
        assert (private / "new" / "key.key").read_text() == generated
        assert sorted(p.name for p in private.iterdir()) == ["new"]
        assert (h.site / "key.pem").read_text() == generated
        said = [x for x in a.lines() if x.startswith("Error storing the private key: ")]
        assert len(said) == 2
        assert all(x.startswith("Error storing the private key: not stored, the current key stays: " + reason)
                   for x in said), said


# A failing command with 5 MB of output: the report quotes it once, bounded.
CHATTY = [
    pytest.param("iis", "Import-PfxCertificate", "IIS install failed: failed to import PFX: ", id="iis-import"),
    pytest.param("windows_exchange", "Enable-ExchangeCertificate",
                 "Windows Exchange install failed: failed enabling Exchange certificate: ", id="exchange-enable"),
]


@pytest.mark.parametrize("kind,command,prefix", CHATTY)
def test_a_chatty_failure_reaches_the_report_once_and_bounded(agent, devserver, tmp_path, kind, command, prefix):
    output = "FIRST" + "x" * 5_000_000 + "LAST"
    rules = t.host_rules("Default Web Site", THUMBPRINT, THUMBPRINT, BINDINGS,
                         {"program": "powershell", "contains": command, "stdout": output, "exit": 1})
    yaml = t.yaml_for(91, [("web", kind, {"site": "Default Web Site"})])
    _, server, reports = run(agent, devserver, None, {"91": t.cert_record(91, CN)}, [install_task(1, 91)], yaml,
                             host_env(tmp_path, rules))
    [report] = reports
    assert report["status"] == "failed"
    assert len(server.requests("/report")[0]["body"]) < 80 * 1024
    message = report["report"]["installations_results"][0]["message"]
    left_out = len(output) - 64 * 1024
    assert message == prefix + "FIRST" + "x" * (32768 - 5) + f"\n... {left_out} bytes left out ...\n" + \
        "x" * (32768 - 4) + "LAST"
    error = report["report"]["error"]
    assert message.endswith(error[-3072:]) and len(error) < 6300
