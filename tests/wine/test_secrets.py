"""The real vastrel-agent.exe under Wine keeps its keys and logs from ordinary users: the folders
it makes below data\\ get a DACL for SYSTEM and Administrators only, and a data\\ or logs\\ left
open by an older version is closed at start-up with one line saying so. Wine maps the DACL it
is given onto the folder's POSIX mode, where an entry for Everyone or Users shows as the "other"
bits."""
import json
import os
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import installer_texts as t  # noqa: E402
from harness import SOURCE, Agent, DevServer  # noqa: E402

EXE = os.environ.get("VASTREL_AGENT_EXE") or str(SOURCE / "build" / "windows" / "vastrel-agent.exe")
WINE = [str(SOURCE / "scripts" / "wine-run.sh")]
OPENSSL_DIR = os.environ.get("VASTREL_WIN_OPENSSL", "")
# One usable installation, so that check has nothing to say about the configuration itself.
USABLE_YAML = "certificates:\n  - id: 3\n    installations:\n      - id: x\n        type: windows_exchange\n"
WINE_ENV = {k: os.environ[k] for k in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "HOME") if k in os.environ}


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def others_bits(path):
    return stat.S_IMODE(path.stat().st_mode) & 0o007


def run_agent(root, tasks=(), certificates=None, before=lambda home: None, runs=1):
    """Run the agent `runs` times, each until it has nothing to do; return it and each run's output."""
    server = DevServer(root / "server", {"tasks": list(tasks), "certificates": certificates or {}})
    try:
        a = Agent(root / "run", EXE, f"API_URL={server.url}\nAPI_TOKEN=tok\n", "", WINE_ENV, launcher=WINE)
        before(a.home)
        outputs = []
        for _ in range(runs):
            a.start()
            a.wait_for("No tasks available (20s)", timeout=180)
            assert a.interrupt() == 0
            outputs.append(a.lines())
        return a, outputs
    finally:
        server.stop()


def key_and_certificate(d):
    """A key and its self-signed certificate, made with the host's openssl."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=www.example.com", "-keyout", str(d / "key.pem"),
                    "-out", str(d / "cert.pem")], check=True, capture_output=True)
    return (d / "key.pem").read_text(), (d / "cert.pem").read_text()


def test_folders_the_agent_makes_below_data_are_closed_to_users(tmp_path):
    # The agent stores a sent key only when openssl finds that it belongs to the certificate: the
    # bundled openssl.exe goes beside it (Wine's PATH has none).
    assert OPENSSL_DIR, "VASTREL_WIN_OPENSSL comes from scripts/test-windows.sh"
    key_pem, cert_pem = key_and_certificate(tmp_path)
    record = t.cert_record(7, "www.example.com")
    record["files"] = {**record["files"], "cert": cert_pem, "privkey": key_pem}

    def bundle_openssl(home):
        shutil.copy2(Path(OPENSSL_DIR) / "openssl.exe", home / "openssl.exe")
        shutil.copy2(SOURCE / "packaging" / "windows" / "openssl.cnf", home / "openssl.cnf")

    a, _ = run_agent(tmp_path, [{"id": 1, "certificate_id": 7, "task_type": "CERT_INSTALL"}], {"7": record},
                     before=bundle_openssl)
    data = a.home / "data"
    made = [data, data / "private", data / "private" / "www.example.com_7", data / "private" / "www.example.com_7" / "new",
            data / "certificates", data / "certificates" / "www.example.com_7",
            data / "certificates" / "www.example.com_7" / "cert"]
    assert [(str(d.relative_to(a.home)), others_bits(d)) for d in made] == [
        (str(d.relative_to(a.home)), 0) for d in made]
    # The agent works in them as before. (Windows passes the folders' DACL on to these files;
    # Wine gives a new file the umask's mode instead, which cannot show that.)
    key = data / "private" / "www.example.com_7" / "new" / "key.key"
    pfx = data / "certificates" / "www.example.com_7" / "cert" / "cert.pfx"
    assert key.read_text() == key_pem and pfx.read_text() == t.sample_pfx()
    assert "Access to" not in a.stdout()


@pytest.mark.parametrize("open_folders", [["data"], ["data", "logs"], []])
def test_an_open_data_or_logs_folder_is_closed_at_start_up(tmp_path, open_folders):
    def make_open(home):
        for name in open_folders:
            (home / name / "private").mkdir(parents=True)
            (home / name).chmod(0o755)

    a, (first, second) = run_agent(tmp_path, before=make_open, runs=2)
    assert [line for line in first if line.startswith("Access to ")] == [
        f"Access to {windows_path(a.home / name)} is now limited to SYSTEM and Administrators "
        "(other users could open it)" for name in open_folders]
    for name in open_folders:
        assert others_bits(a.home / name) == 0, name
    # Closed once, closed for good: the next start has nothing to say.
    assert [line for line in second if line.startswith("Access to ")] == []


def test_check_names_an_environment_file_users_can_read(tmp_path):
    server = DevServer(tmp_path / "server", {})
    try:
        a = Agent(tmp_path / "run", EXE, f"API_URL={server.url}\nAPI_TOKEN=tok\n", USABLE_YAML, WINE_ENV,
                  launcher=WINE)
        env = a.home / "config" / ".env"
        before = a.run("check", timeout=180)
        env.chmod(0o644)  # under Wine: an entry for Everyone
        after = a.run("check", timeout=180)
    finally:
        server.stop()
    # Wine's PATH holds no openssl: that problem is there both times.
    problems = [[p for p in err.splitlines() if not p.startswith("openssl not found")] for _, _, err in (before, after)]
    assert problems == [[], [f"{windows_path(env)} can be read by other users; it holds the agent token"]], after
