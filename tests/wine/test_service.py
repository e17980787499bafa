"""The real vastrel-agent.exe under Wine: the service life cycle, an interactive run
stopped with Ctrl+C, and the command words. The Wine prefix and a persistent wineserver
are set up by scripts/test-windows.sh."""
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from harness import SOURCE, Agent, DevServer, wait_until  # noqa: E402

EXE = os.environ.get("VASTREL_AGENT_EXE") or str(SOURCE / "build" / "windows" / "vastrel-agent.exe")
WINE = [str(SOURCE / "scripts" / "wine-run.sh")]
WINE_ENV = {k: os.environ[k] for k in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "HOME", "DISPLAY")
            if k in os.environ}


@pytest.fixture
def server(tmp_path):
    s = DevServer(tmp_path / "server", {})
    yield s
    s.stop()


def make_agent(tmp_path, name, env_file):
    return Agent(tmp_path / name, EXE, env_file, "", WINE_ENV, launcher=WINE)


def command(agent, word):
    return agent.run(word, timeout=120)


def test_service_life_cycle(tmp_path, server):
    a = make_agent(tmp_path, "svc", f"API_URL={server.url}\nAPI_TOKEN=svc-token\n")
    try:
        assert command(a, "install") == (0, "", "")
        code, out, err = command(a, "install")
        assert (code, out) == (1, "") and err.endswith("service vastrel-agent already exists\n")

        assert command(a, "start") == (0, "", "")
        started = time.time()
        poll = wait_until(lambda: [r for r in server.requests("/get-task") if r["time"] >= started - 1], 60,
                          "a poll from the service")[0]
        assert dict(poll["headers"])["X-VT-AGENT-TOKEN"] == "svc-token"

        assert command(a, "stop") == (0, "", "")
        code, out, err = command(a, "stop")  # no longer running: fails at once
        assert code == 1 and err.strip() != ""

        assert command(a, "uninstall") == (0, "", "")
        code, out, err = command(a, "uninstall")
        assert (code, out) == (1, "") and err.endswith("service vastrel-agent is not installed\n")
    finally:
        # An auto-start service would start again at every Wine boot.
        a.run("stop", timeout=120)
        a.run("uninstall", timeout=120)


def test_interactive_run_stops_on_ctrl_c(tmp_path, server):
    a = make_agent(tmp_path, "console", f"API_URL={server.url}\n").start()
    a.wait_for("No tasks available (20s)", timeout=60)
    assert a.interrupt() == 0
    assert a.lines() == ["\U0001f680 Vastrel Agent started", "No tasks available (20s)",
                     "\U0001f6d1 Vastrel Agent stopped"]


def test_command_words_and_startup_failure(tmp_path):
    a = make_agent(tmp_path, "words", "")
    code, out, err = a.run("Install", timeout=60)
    assert (code, out, err) == (1, "", "\u26a0\ufe0f Unsupported command: Install\n"
                                "run with no argument, or one of: install, uninstall, start, stop, check, "
                                "status, help, version\n")

    broken = make_agent(tmp_path, "broken", "NOT A LINE\n")
    code, out, err = broken.run(timeout=60)
    assert code == 1
    assert re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error loading \.env file\n$", err), repr(err)


def test_manifest_requests_administrator_rights():
    data = Path(EXE).read_bytes()
    assert b'<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>' in data


def test_check_under_windows(tmp_path, server):
    yaml_text = "certificates:\n  - id: 4\n    installations:\n      - {id: w, type: iis, config: {site: S}}\n"
    a = Agent(tmp_path / "check", EXE, f"API_URL={server.url}\nAPI_TOKEN=check-token\n", yaml_text,
              WINE_ENV, launcher=WINE)
    code, out, err = a.run("check", timeout=60)
    # Wine's PATH holds no openssl.
    assert (code, err) == (1, 'openssl not found: exec: "openssl": executable file not found in %PATH%\n')
    assert out.splitlines()[1:6] == [f"  API_URL: {server.url}", "  API_TOKEN: set",
                                     out.splitlines()[3], "  certificate 4",
                                     '    installation "w": type iis, keys: site']
    assert out.splitlines()[-1] == f"Heartbeat: accepted by {server.url}"
    assert "check-token" not in out and not (a.home / "data").exists()
    assert dict(server.requests("/heartbeat")[0]["headers"])["X-VT-AGENT-TOKEN"] == "check-token"


def test_start_fails_when_the_service_program_is_gone(tmp_path):
    """The program the service was installed with has been removed: `start`, from another copy
    of the agent, fails with the system's reason, and nothing runs."""
    installed = make_agent(tmp_path, "installed", "")
    other = make_agent(tmp_path, "other", "")
    try:
        assert command(installed, "install") == (0, "", "")
        installed.exe.unlink()
        code, out, err = command(other, "start")
        assert (code, out) == (1, ""), err
        # The system's text for ERROR_FILE_NOT_FOUND: Wine's, or Windows' own.
        assert err in ("File not found.\n", "The system cannot find the file specified.\n"), err
        # Still installed, still stopped: stopping it fails at once.
        code, out, err = command(other, "stop")
        assert code == 1 and err.strip() != ""
    finally:
        other.run("uninstall", timeout=120)


def test_stop_fails_when_the_service_does_not_stop_in_time(tmp_path, server):
    """A service whose stop cannot finish: its log file is a full pipe, so every line the agent
    writes waits, and so does the stop, which writes one. `stop` gives up after the service
    manager's time-out and says so; once the pipe is read, the service stops."""
    a = make_agent(tmp_path, "stuck", f"API_URL={server.url}\nAPI_TOKEN=stuck-token\n")
    (a.home / "logs").mkdir()
    fifo = a.home / "logs" / "vastrel-agent.log"
    os.mkfifo(fifo)
    holder = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    try:
        while True:
            os.write(holder, b"x" * 4096)
    except BlockingIOError:
        pass
    try:
        assert command(a, "install") == (0, "", "")
        assert command(a, "start") == (0, "", "")
        code, out, err = command(a, "stop")
        assert (code, out) == (1, ""), err
        assert re.fullmatch(r"service vastrel-agent did not stop within \d+ ms\n", err), err
    finally:
        drain(holder)
        # The lines that waited are written now, and the stop finishes.
        wait_until(lambda: "STOPPED" in service_state(), 60, "the service to stop")
        a.run("uninstall", timeout=120)
        os.close(holder)


def drain(fd):
    try:
        while os.read(fd, 65536):
            pass
    except BlockingIOError:
        pass


def service_state():
    query = subprocess.run([*WINE, "sc", "query", "vastrel-agent"], env={**os.environ, **WINE_ENV},
                           capture_output=True, text=True, timeout=60)
    return query.stdout


def test_status_under_windows(tmp_path):
    """`status` of the Windows build: a stored certificate read with the bundled openssl, its key
    matched, and the exit status of a certificate that expires within 30 days."""
    openssl_dir = os.environ.get("VASTREL_WIN_OPENSSL")
    assert openssl_dir, "VASTREL_WIN_OPENSSL comes from scripts/test-windows.sh"
    a = Agent(tmp_path / "status", EXE, "", "certificates:\n  - id: 4\n    installations:\n"
              "      - {id: w, type: iis, config: {site: s}}\n", WINE_ENV, launcher=WINE)
    shutil.copy2(Path(openssl_dir) / "openssl.exe", a.home / "openssl.exe")
    shutil.copy2(SOURCE / "packaging" / "windows" / "openssl.cnf", a.home / "openssl.cnf")
    key = a.home / "data" / "private" / "www.example.com_4" / "new" / "key.key"
    cert = a.home / "data" / "certificates" / "www.example.com_4" / "cert" / "cert.pem"
    key.parent.mkdir(parents=True)
    cert.parent.mkdir(parents=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "20", "-subj", "/CN=www.example.com", "-addext", "subjectAltName=DNS:www.example.com",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    code, out, err = a.run("status", timeout=120)
    assert (code, err) == (1, ""), out + err
    lines = out.splitlines()
    # Made for 20 days: 20 whole days left within the second it was made, 19 after.
    assert lines[0] in ("WARNING: certificate 4 expires in 19 days", "WARNING: certificate 4 expires in 20 days")
    assert lines[1] == "Agent: not running"
    for line in ("  common name: www.example.com", "  other names: DNS:www.example.com", "  key: matches",
                 '  installation "w" (iis): never run'):
        assert line in lines, out
    code, out, err = a.run("status", "--json", timeout=120)
    assert code == 1
    doc = json.loads(out)
    assert doc["certificates"][0]["certificate"]["days_left"] in (19, 20)
    assert doc["agent"]["running"] is False
