"""A `command` installation of the real vastrel-agent.exe under Wine: the line runs through
cmd.exe, with the certificate's variables set and the agent's credentials left out."""
import json
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from harness import SOURCE, Agent, DevServer  # noqa: E402
from pki import CA  # noqa: E402

EXE = os.environ.get("VASTREL_AGENT_EXE") or str(SOURCE / "build" / "windows" / "vastrel-agent.exe")
WINE = [str(SOURCE / "scripts" / "wine-run.sh")]
WINE_ENV = {k: os.environ[k] for k in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "HOME") if k in os.environ}


def windows_path(path):
    """The path Wine gives a Unix path through its Z: drive."""
    return "Z:" + str(path).replace("/", "\\")


def test_a_command_runs_through_cmd_with_the_certificates_variables(tmp_path):
    files = CA(tmp_path / "ca").issue("www.example.test", 0xB01)
    dump = tmp_path / "env.txt"
    # cmd.exe's own syntax: `set` lists the environment, `&` joins commands, `%...%` expands.
    command = f'set > "{windows_path(dump)}" & echo [%VASTREL_SHA1%] & exit /b 0'
    server = DevServer(tmp_path / "server", {
        "tasks": [{"id": 9, "certificate_id": 12, "task_type": "CERT_INSTALL"}],
        "certificates": {"12": {"id": 12, "status": "issued", "common_name": "www.example.test",
                                "cert_expiry_date_timestamp": "2027-01-01", "cert_expiry_days": 2,
                                "files": files}}})
    try:
        yaml_text = ("certificates:\n  - id: 12\n    installations:\n"
                     f"      - id: hook\n        type: command\n        config: {json.dumps({'command': command})}\n")
        a = Agent(tmp_path / "agent", EXE, f"API_URL={server.url}\nAPI_TOKEN=tok-agent-only\n", yaml_text,
                  dict(WINE_ENV), launcher=WINE).start()
        a.wait_for("No tasks available (20s)", timeout=240)
        assert a.interrupt() == 0
        report = json.loads(server.requests("/report")[0]["body"])
    finally:
        server.stop()
    assert report["status"] == "completed", report
    env = {}
    for line in dump.read_text(errors="replace").splitlines():
        name, _, value = line.partition("=")
        env[name.upper()] = value
    sha1 = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha1"], input=files["cert"],
                          capture_output=True, text=True, check=True).stdout.strip().split("=", 1)[1]
    assert env["VASTREL_SHA1"] == sha1.replace(":", "")
    assert (env["VASTREL_TASK_ID"], env["VASTREL_CERTIFICATE_ID"], env["VASTREL_INSTALLATION_ID"],
            env["VASTREL_COMMON_NAME"], env.get("VASTREL_PREVIOUS_SHA1", "")) == ("9", "12", "hook", "www.example.test", "")
    assert env["VASTREL_CERT_FILE"].endswith("\\data\\certificates\\www.example.test_12\\cert\\cert.pem")
    assert len(env["VASTREL_SHA256"]) == 64 and env["VASTREL_NOT_AFTER"].endswith("Z")
    assert "API_TOKEN" not in env and "API_URL" not in env
