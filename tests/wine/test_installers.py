"""The real vastrel-agent.exe under Wine on a CERT_INSTALL task for an "iis" and a
"windows_exchange" installation. powershell.exe and iisreset.exe are stand-ins of our own,
found through PATH and PATHEXT like the real ones; they record their command line and the
arguments as the C runtime splits them, so the test sees exactly what Windows PowerShell
would receive through the real Windows process creation. An "iis" installation with
"remove_previous" reads Wine's own registry for values that still name the previous certificate."""
import hashlib
import json
import os
import re
import ssl
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import installer_texts as t  # noqa: E402
from harness import SOURCE, Agent, DevServer  # noqa: E402
from pki import CA  # noqa: E402

EXE = os.environ.get("VASTREL_AGENT_EXE") or str(SOURCE / "build" / "windows" / "vastrel-agent.exe")
FAKES = Path(os.environ.get("VASTREL_FAKES") or SOURCE / "build" / "windows" / "tests" / "fakes")
WINE = [str(SOURCE / "scripts" / "wine-run.sh")]
WINE_ENV = {k: os.environ[k] for k in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "HOME") if k in os.environ}
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[(info|error)\] (.*)$")

# A Windows file name cannot hold a plain double quote; the site name and the Exchange
# thumbprint carry it (real thumbprints are hexadecimal: this one is made to hold what the
# path cannot).
SITE = 'Shop $env:COMPUTERNAME `whoami` "main" \u201cq\u201d \u201elow\u201c'
COMMON_NAME = "pay $HOME `id` \u201dq\u201e.example.com"
IIS_THUMBPRINT = "9F3A61C0DE11BA5E7711C0FFEE2B52C4D5E6F701"
EXCHANGE_THUMBPRINT = 'F00D$(calc) `n "q" \u201cBEEF\u201d'
BINDINGS = json.dumps([{"protocol": "https", "bindingInformation": "*:443:www.example.com"},
                       {"protocol": "https", "bindingInformation": "*:443:"}]) + "\r\n"


def windows_path(path):
    """The path Wine gives a Unix path through its Z: drive."""
    return "Z:" + str(path).replace("/", "\\")


def test_powershell_receives_the_exact_command_texts(tmp_path):
    server = DevServer(tmp_path / "server", {
        "tasks": [{"id": 5, "certificate_id": 7, "task_type": "CERT_INSTALL"}],
        "certificates": {"7": t.cert_record(7, COMMON_NAME)}})
    try:
        (tmp_path / "rules.json").write_text(json.dumps(
            t.host_rules(SITE, IIS_THUMBPRINT, EXCHANGE_THUMBPRINT, BINDINGS)))
        env = dict(WINE_ENV, WINEPATH=windows_path(FAKES),
                   VASTREL_FAKE_RULES=windows_path(tmp_path / "rules.json"),
                   VASTREL_FAKE_LOG=windows_path(tmp_path / "calls.jsonl"),
                   VASTREL_FAKE_ENV="API_TOKEN,VASTREL_MARKER", VASTREL_MARKER="kept")
        yaml_text = t.yaml_for(7, [("web-1", "iis", {"site": SITE, "hostname": "WWW.example.com"}),
                                   ("mail", "windows_exchange", {})])
        # The agent's own directory holds blanks and a dollar sign as well.
        a = Agent(tmp_path / "agent $dir with blanks", EXE, f"API_URL={server.url}\nAPI_TOKEN=tok-agent-only\n",
                  yaml_text, env, launcher=WINE).start()
        a.wait_for("No tasks available (20s)", timeout=180)
        assert a.interrupt() == 0
        report = json.loads(server.requests("/report")[0]["body"])
    finally:
        server.stop()

    assert report["status"] == "completed", report
    assert [(r["type"], r["message"]) for r in report["report"]["installations_results"]] == [
        ("iis", ""), ("windows_exchange", "")]
    pfx = windows_path(a.home / "data" / "certificates" / f"{COMMON_NAME}_7" / "cert" / "cert.pfx")
    assert (a.home / "data" / "certificates" / f"{COMMON_NAME}_7" / "cert" / "cert.pfx").read_text() == t.sample_pfx()

    calls = t.recorded_calls(tmp_path / "calls.jsonl")
    expected = [
        ("powershell", t.iis_probe()), ("powershell", t.iis_site_probe(SITE)), ("powershell", t.iis_import(pfx)),
        ("powershell", t.iis_bindings_query(SITE)),
        ("powershell", t.iis_assignment(SITE, "443", "www.example.com", IIS_THUMBPRINT)),
        ("powershell", t.exchange_probe()), ("powershell", t.exchange_import(pfx)),
        ("powershell", t.exchange_enable(EXCHANGE_THUMBPRINT)),
        ("powershell", t.exchange_rebinding(EXCHANGE_THUMBPRINT)),
        ("iisreset", None),
    ]
    assert [c["program"] for c in calls] == [program for program, _ in expected]
    # The token is the agent's alone; the rest of its environment reaches every program.
    assert [c["env"] for c in calls] == [{"API_TOKEN": None, "VASTREL_MARKER": "kept"}] * len(expected)
    for call, (program, text) in zip(calls, expected):
        if text is None:
            assert call["argv"] == [], call["raw"]
            continue
        # Byte for byte, the second argument as the C runtime of the started program splits it.
        assert call["argv"][0] == "-Command", call["raw"]
        assert call["argv"][1] == text, f"command line: {call['raw']!r}"
        assert len(call["argv"]) == 2, call["raw"]

    lines = [LOG_LINE.match(line) for line in a.stderr().splitlines()]
    assert all(lines), a.stderr()
    logged = [f"[{m.group(1)}] {m.group(2)}" for m in lines]
    assert f"[info] \u2705 IIS site '{SITE}' found" in logged
    assert f"[info] PFX file validated successfully. Path: {pfx}" in logged
    assert logged[-1] == "[info] Windows Exchange certificate installation completed successfully"
    assert "\r" not in a.stderr()


RDP_KEY = r"HKLM\SYSTEM\CurrentControlSet\Control\Terminal Server\WinStations\RDP-Tcp"
SQL_NAMES = r"HKLM\SOFTWARE\Microsoft\Microsoft SQL Server\Instance Names\SQL"
SQL_NETLIB = r"HKLM\SOFTWARE\Microsoft\Microsoft SQL Server\MSSQL16.TEST\MSSQLServer\SuperSocketNetLib"


def reg(*args):
    """Wine's reg.exe on the test's prefix; a value to delete may be missing already."""
    return subprocess.run([*WINE, "reg", *args, "/f"], env=dict(os.environ, **WINE_ENV), capture_output=True,
                          timeout=120).returncode


def test_remove_previous_keeps_a_certificate_a_registry_value_names(tmp_path):
    """The registry the agent reads is Wine's own: a Remote Desktop or SQL Server value that
    names the previous certificate keeps it; with neither, PowerShell is asked to remove it."""
    previous = CA(tmp_path / "ca").issue("old.example.com", 5)["cert"]
    old = hashlib.sha1(ssl.PEM_cert_to_DER_cert(previous)).hexdigest().upper()
    listing = json.dumps([{"site": SITE, "bindingInformation": "*:443:", "certificateHash": IIS_THUMBPRINT}])
    (tmp_path / "rules.json").write_text(json.dumps(t.host_rules(
        SITE, IIS_THUMBPRINT, EXCHANGE_THUMBPRINT, BINDINGS,
        {"program": "powershell", "contains": "-InputObject $found", "stdout": listing + "\r\n"},
        {"program": "powershell", "contains": "-DeleteKey", "stdout": "removed\r\n"})))
    yaml_text = t.yaml_for(7, [("web-1", "iis", {"site": SITE, "remove_previous": "true"})])
    phases = [
        ("rdp", lambda: reg("add", RDP_KEY, "/v", "SSLCertificateSHA1Hash", "/t", "REG_BINARY", "/d", old),
         f"was kept: Remote Desktop ({RDP_KEY}) still names it"),
        ("sql", lambda: reg("add", SQL_NAMES, "/v", "TEST", "/t", "REG_SZ", "/d", "MSSQL16.TEST")
         + reg("add", SQL_NETLIB, "/v", "Certificate", "/t", "REG_SZ", "/d", old.lower()),
         "was kept: SQL Server instance TEST still names it"),
        ("none", lambda: 0, "was removed"),
    ]
    try:
        for name, arrange, said in phases:
            reg("delete", RDP_KEY, "/v", "SSLCertificateSHA1Hash")
            reg("delete", SQL_NETLIB, "/v", "Certificate")
            assert arrange() == 0, name
            server = DevServer(tmp_path / name / "server", {
                "tasks": [{"id": 5, "certificate_id": 7, "task_type": "CERT_INSTALL"}],
                "certificates": {"7": t.cert_record(7, COMMON_NAME)}})
            calls = tmp_path / name / "calls.jsonl"
            try:
                env = dict(WINE_ENV, WINEPATH=windows_path(FAKES),
                           VASTREL_FAKE_RULES=windows_path(tmp_path / "rules.json"),
                           VASTREL_FAKE_LOG=windows_path(calls))
                a = Agent(tmp_path / name, EXE, f"API_URL={server.url}\nAPI_TOKEN=tok\n", yaml_text, env, launcher=WINE)
                # The certificate stored by an earlier task: this one's store makes it the backup.
                cert_dir = a.home / "data" / "certificates" / f"{COMMON_NAME}_7" / "cert"
                cert_dir.mkdir(parents=True)
                (cert_dir / "cert.pem").write_text(previous)
                a.start()
                a.wait_for("No tasks available (20s)", timeout=180)
                assert a.interrupt() == 0
                report = json.loads(server.requests("/report")[0]["body"])
            finally:
                server.stop()
            assert report["status"] == "completed", (name, report)
            assert [r["message"] for r in report["report"]["installations_results"]] == [
                f"the previous certificate {old} {said}"], name
            removals = [c for c in t.recorded_calls(calls) if "-DeleteKey" in " ".join(c["argv"])]
            assert [c["argv"][1] for c in removals] == ([t.iis_removal(old)] if name == "none" else []), name
    finally:
        reg("delete", RDP_KEY, "/v", "SSLCertificateSHA1Hash")
        reg("delete", SQL_NETLIB, "/v", "Certificate")
