"""IIS and Exchange installations end to end: the real agent on a CERT_INSTALL task from the
development server, with stand-ins for powershell and iisreset first on PATH that record every
call and answer by rules."""
import hashlib
import json
import os
import re
import ssl
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import installer_texts as t  # noqa: E402
from pki import openssl  # noqa: E402

FAKES = Path(os.environ.get("VASTREL_FAKES") or Path(__file__).resolve().parents[2] / "build" / "dev" / "tests" / "fakes")
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[(info|error)\] (.*)$")

# Everything that must reach PowerShell as literal text: blanks, $, backticks, double quotes,
# typographic quotes.
SITE = 'Shop $env:COMPUTERNAME `whoami` "main" \u201cq\u201d \u201elow\u201c'
COMMON_NAME = 'pay $HOME `id` "x" \u201dq\u201e.example.com'
THUMBPRINT = "9F3A61C0DE11BA5E7711C0FFEE2B52C4D5E6F701"
BINDINGS = json.dumps([
    {"protocol": "https", "bindingInformation": "*:443:www.example.com", "sslFlags": 1},
    {"protocol": "https", "bindingInformation": "*:443:", "sslFlags": 0},
    {"protocol": "https", "bindingInformation": "10.0.0.7:8443:WWW.EXAMPLE.COM", "sslFlags": 1},
], indent=4).replace("\n", "\r\n") + "\r\n"


def rules(*extra):
    return t.host_rules(SITE, THUMBPRINT, THUMBPRINT, BINDINGS, *extra)


def run_task(agent, devserver, tmp_path, installations, rule_list, with_fakes=True, previous_pem=None,
             pfx_text=None):
    record = t.cert_record(7, COMMON_NAME)
    if pfx_text is not None:
        record["files"]["certpfx"] = pfx_text
    server = devserver({"tasks": [{"id": 41, "certificate_id": 7, "task_type": "CERT_INSTALL"}],
                        "certificates": {"7": record}})
    (tmp_path / "rules.json").write_text(json.dumps(rule_list))
    calls = tmp_path / "calls.jsonl"
    path = os.environ.get("PATH", "/usr/bin:/bin")
    env = {"PATH": f"{FAKES}:{path}" if with_fakes else path,
           "VASTREL_FAKE_RULES": str(tmp_path / "rules.json"), "VASTREL_FAKE_LOG": str(calls)}
    a = agent(env_file=f"API_URL={server.url}\n", yaml_text=t.yaml_for(7, installations), env=env)
    if previous_pem:  # a certificate stored by an earlier task: this one's store makes it the backup
        cert_dir = a.home / "data" / "certificates" / f"{COMMON_NAME}_7" / "cert"
        cert_dir.mkdir(parents=True)
        for folder in list(cert_dir.parents)[:3]:
            folder.chmod(0o700)
        (cert_dir / "cert.pem").write_text(previous_pem)
    a.start()
    a.wait_for("No tasks available (20s)", timeout=60)
    a.interrupt()
    report = json.loads(server.requests("/report")[0]["body"])
    logged = []
    for line in a.stderr().split("\n")[:-1]:
        m = LOG_LINE.match(line)
        if m:
            logged.append(f"[{m.group(1)}] {m.group(2)}")
        else:  # a message that holds a line feed goes on in the next line
            logged[-1] += "\n" + line
    pfx = a.home / "data" / "certificates" / f"{COMMON_NAME}_7" / "cert" / "cert.pfx"
    return a, report, [(c["program"], c["argv"]) for c in t.recorded_calls(calls)], logged, str(pfx)


def password_pfx(tmp_path):
    """Base64 text of a PKCS#12 bundle that needs a password."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            tmp_path / "k.pem", "-out", tmp_path / "c.pem", "-subj", "/CN=pw.example.test")
    openssl("pkcs12", "-export", "-in", tmp_path / "c.pem", "-inkey", tmp_path / "k.pem", "-out", tmp_path / "pw.pfx",
            "-passout", "pass:secret")
    return openssl("base64", "-in", tmp_path / "pw.pfx")


@pytest.mark.parametrize("pfx_text,problem", [
    ("PFX-BYTES", "not a PKCS#12 bundle (neither DER nor Base64 text)"),
    (password_pfx, "the PFX does not open without a password (its integrity check fails)"),
], ids=["not-pkcs12", "needs-a-password"])
def test_a_server_pfx_that_does_not_open_is_never_imported(agent, devserver, tmp_path, pfx_text, problem):
    if callable(pfx_text):
        pfx_text = pfx_text(tmp_path)
    _, report, calls, _, pfx = run_task(
        agent, devserver, tmp_path,
        [("web-1", "iis", {"site": SITE, "hostname": "www.example.com"}), ("mail", "windows_exchange", {})],
        rules(), pfx_text=pfx_text)
    assert report["status"] == "failed", report
    messages = [r["message"] for r in report["report"]["installations_results"]]
    assert len(messages) == 2
    for m in messages:
        assert m.endswith(f"install failed: {pfx}: {problem}"), m
    assert calls == []  # neither IIS nor Exchange was asked anything


def test_iis_and_exchange_installations(agent, devserver, tmp_path):
    a, report, calls, logged, pfx = run_task(
        agent, devserver, tmp_path,
        [("web-1", "iis", {"site": SITE, "hostname": "www.example.com"}), ("mail", "windows_exchange", {})],
        rules({"program": "powershell", "contains": "Get-Website", "stdout": SITE + "\r\n", "delay_ms": 600}))
    assert report["status"] == "completed", report
    # The installer waits for each command: a slow site probe shows in the installation's time.
    assert report["report"]["installations_results"][0]["duration_ms"] >= 600
    summary = report["report"]["summary"]
    assert (summary["total"], summary["success"], summary["failed"]) == (2, 2, 0)
    assert [(r["id"], r["type"], r["message"]) for r in report["report"]["installations_results"]] == [
        ("web-1", "iis", ""), ("mail", "windows_exchange", "")]
    assert Path(pfx).read_text() == t.sample_pfx()

    ps = lambda text: ("powershell", ["-Command", text])  # noqa: E731
    assert calls == [
        ps(t.iis_probe()), ps(t.iis_site_probe(SITE)), ps(t.iis_import(pfx)), ps(t.iis_bindings_query(SITE)),
        ps(t.iis_assignment(SITE, "443", "www.example.com", THUMBPRINT)),
        ps(t.iis_assignment(SITE, "8443", "WWW.EXAMPLE.COM", THUMBPRINT)),
        ps(t.exchange_probe()), ps(t.exchange_import(pfx)), ps(t.exchange_enable(THUMBPRINT)),
        ps(t.exchange_rebinding(THUMBPRINT)), ("iisreset", []),
    ]
    assert logged == [
        "[info] \U0001f50d Validating IIS installation...",
        "[info] \u2705 IIS installation validated",
        f"[info] \u2705 IIS site '{SITE}' found",
        "[info] \U0001f4e6 Importing PFX certificate...",
        f"[info] \u2705 Certificate imported. Thumbprint: {THUMBPRINT}",
        f"[info] \U0001f50d Searching HTTPS bindings for site '{SITE}'...",
        "[info] \u2705 Found 3 HTTPS bindings",
        "[info] \U0001f504 Assigning certificate to binding '*:443:www.example.com'",
        "[info] \u2705 Certificate assigned to binding '*:443:www.example.com'",
        "[info] \U0001f504 Assigning certificate to binding '10.0.0.7:8443:WWW.EXAMPLE.COM'",
        "[info] \u2705 Certificate assigned to binding '10.0.0.7:8443:WWW.EXAMPLE.COM'",
        "[info] Starting Windows Exchange certificate installation",
        "[info] Microsoft Exchange installation validated successfully",
        "[info] Validating PFX file...",
        f"[info] PFX file validated successfully. Path: {pfx}",
        "[info] Importing Exchange certificate...",
        f"[info] Certificate imported successfully. Thumbprint: {THUMBPRINT}",
        f"[info] Enabling Exchange services for certificate '{THUMBPRINT}'...",
        "[info] Exchange services enabled successfully",
        f"[info] Updating IIS bindings for certificate '{THUMBPRINT}'...",
        "[info] IIS bindings updated successfully",
        "[info] Restarting IIS...",
        "[info] Windows Exchange certificate installation completed successfully",
    ]


def test_failures_reach_the_report_and_stop_before_the_restart(agent, devserver, tmp_path):
    failing = [
        {"program": "powershell", "contains": "ConvertTo-Json",
         "stderr": "\r\nGet-WebBinding : Cannot find a site named 'x'.\r\n", "exit": 1},
        {"program": "powershell", "contains": "Enable-ExchangeCertificate",
         "stdout": "VERBOSE: Connected.\r\n", "stderr": "Enable-ExchangeCertificate : Access denied.\r\n", "exit": 3},
    ]
    a, report, calls, logged, pfx = run_task(
        agent, devserver, tmp_path,
        [("web-1", "iis", {"site": SITE}), ("web-2", "iis", {"hostname": "www.example.com"}),
         ("mail", "windows_exchange", {})],
        rules(*failing))
    assert report["status"] == "failed"
    results = report["report"]["installations_results"]
    assert [r["message"] for r in results] == [
        "IIS install failed: failed to obtain IIS bindings: Get-WebBinding : Cannot find a site named 'x'.",
        "IIS install failed: Missing 'site' in IIS installation config",
        "Windows Exchange install failed: failed enabling Exchange certificate: VERBOSE: Connected.\r\n"
        "Enable-ExchangeCertificate : Access denied.",
    ]
    assert report["report"]["error"] == ("failed enabling Exchange certificate: VERBOSE: Connected.\r\n"
                                         "Enable-ExchangeCertificate : Access denied.")
    programs = [c[0] for c in calls]
    assert "iisreset" not in programs
    assert [c[1][1] for c in calls] == [
        t.iis_probe(), t.iis_site_probe(SITE), t.iis_import(pfx), t.iis_bindings_query(SITE),
        t.iis_probe(),  # the probe runs before the missing site is noticed
        t.exchange_probe(), t.exchange_import(pfx), t.exchange_enable(THUMBPRINT)]
    errors = [line for line in logged if line.startswith("[error]")]
    assert errors == [
        "[error] \u274c Failed obtaining HTTPS bindings: exit status 1",
        "[error] \u274c Missing 'site' in IIS installation config",
        "[error] Failed to enable Exchange services: failed enabling Exchange certificate: VERBOSE: Connected.\r\n"
        "Enable-ExchangeCertificate : Access denied.",
    ]


def test_without_powershell_on_path(agent, devserver, tmp_path):
    a, report, calls, logged, pfx = run_task(
        agent, devserver, tmp_path, [("web-1", "iis", {"site": SITE}), ("mail", "windows_exchange", {})], rules(),
        with_fakes=False)
    assert calls == []
    assert [r["message"] for r in report["report"]["installations_results"]] == [
        "IIS install failed: IIS is not installed: ", "Windows Exchange install failed: exchange is not installed: "]
    assert logged == [
        "[info] \U0001f50d Validating IIS installation...",
        "[error] \u274c IIS validation failed: exec: \"powershell\": executable file not found in $PATH",
        "[info] Starting Windows Exchange certificate installation",
        "[error] Exchange validation failed: exchange is not installed: ",
    ]


def test_rebind_previous_moves_other_sites_off_the_previous_certificate(agent, devserver, tmp_path, ca):
    previous = ca.issue("old.example.com", 5)["cert"]
    old = hashlib.sha1(ssl.PEM_cert_to_DER_cert(previous)).hexdigest()
    listing = json.dumps([
        {"site": SITE, "bindingInformation": "*:443:www.example.com", "certificateHash": THUMBPRINT},
        {"site": "Shop", "bindingInformation": "*:443:shop.example.com", "certificateHash": old},
        {"site": "Blog", "bindingInformation": "*:443:blog.example.com", "certificateHash": "0" * 40},
        {"site": SITE, "bindingInformation": "*:443:", "certificateHash": old.upper()},
    ])
    a, report, calls, logged, pfx = run_task(
        agent, devserver, tmp_path,
        [("web-1", "iis", {"site": SITE, "hostname": "www.example.com", "rebind": "previous"})],
        rules({"program": "powershell", "contains": "-InputObject $found", "stdout": listing + "\r\n"}),
        previous_pem=previous)
    assert report["status"] == "completed", report
    assert (a.home / "data" / "certificates" / f"{COMMON_NAME}_7" / "backup" / "cert.pem").read_text() == previous
    ps = lambda text: ("powershell", ["-Command", text])  # noqa: E731
    assert calls == [
        ps(t.iis_probe()), ps(t.iis_site_probe(SITE)), ps(t.iis_import(pfx)), ps(t.iis_bindings_query(SITE)),
        ps(t.iis_assignment(SITE, "443", "www.example.com", THUMBPRINT)),
        ps(t.iis_assignment(SITE, "8443", "WWW.EXAMPLE.COM", THUMBPRINT)),
        ps(t.iis_every_site_bindings()),
        ps(t.iis_assignment("Shop", "443", "shop.example.com", THUMBPRINT)),
        ps(t.iis_assignment(SITE, "443", "", THUMBPRINT)),
    ]
    assert f"[info] \U0001f50d Searching every site's HTTPS bindings on the previous certificate {old.upper()}..." in logged
    assert "[info] \u2705 Found 2 more HTTPS bindings on the previous certificate" in logged


REMOVED = {"program": "powershell", "contains": "-DeleteKey", "stdout": "removed\r\n"}


@pytest.mark.parametrize("flag,others,removal,said", [
    # Nothing names the previous certificate once the site's bindings have the new one.
    ("true", [], REMOVED, "the previous certificate {old} was removed"),
    # Another site's binding still uses it: kept, and the result says which.
    ("true", [{"site": "Shop", "bindingInformation": "*:443:shop.example.com", "certificateHash": "{old_lower}"}],
     None, "the previous certificate {old} was kept: the IIS binding '*:443:shop.example.com' of site 'Shop' "
           "still names it"),
    # The removal fails: the installation stays completed and the result says why.
    ("true", [], {"program": "powershell", "contains": "-DeleteKey", "exit": 1,
                  "stdout": "Remove-Item : Access is denied.\r\n"},
     "the previous certificate {old} could not be removed: Remove-Item : Access is denied."),
    # Not asked: nothing is listed or removed.
    (None, [], None, ""),
], ids=["removed", "kept-for-another-site", "removal-fails", "not-asked"])
def test_remove_previous_removes_the_previous_certificate_only_when_nothing_names_it(
        agent, devserver, tmp_path, ca, flag, others, removal, said):
    previous = ca.issue("old.example.com", 5)["cert"]
    old = hashlib.sha1(ssl.PEM_cert_to_DER_cert(previous)).hexdigest().upper()
    others = [dict(b, certificateHash=b["certificateHash"].format(old_lower=old.lower())) for b in others]
    listing = json.dumps([{"site": SITE, "bindingInformation": "*:443:www.example.com",
                           "certificateHash": THUMBPRINT}, *others])
    config = {"site": SITE, "hostname": "www.example.com"}
    if flag:
        config["remove_previous"] = flag
    extra = [{"program": "powershell", "contains": "-InputObject $found", "stdout": listing + "\r\n"}]
    a, report, calls, logged, pfx = run_task(agent, devserver, tmp_path, [("web-1", "iis", config)],
                                             rules(*extra, *([removal] if removal else [])), previous_pem=previous)
    assert report["status"] == "completed", report
    assert [(r["id"], r["message"]) for r in report["report"]["installations_results"]] == [
        ("web-1", said.format(old=old))]
    ps = lambda text: ("powershell", ["-Command", text])  # noqa: E731
    installed = [
        ps(t.iis_probe()), ps(t.iis_site_probe(SITE)), ps(t.iis_import(pfx)), ps(t.iis_bindings_query(SITE)),
        ps(t.iis_assignment(SITE, "443", "www.example.com", THUMBPRINT)),
        ps(t.iis_assignment(SITE, "8443", "WWW.EXAMPLE.COM", THUMBPRINT)),
    ]
    checked = [ps(t.iis_every_site_bindings())] if flag else []
    assert calls == installed + checked + ([ps(t.iis_removal(old))] if removal else [])
