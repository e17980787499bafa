"""The agent's secrets: the token reaches no program the agent starts, `check` shows no URL
password and names an environment file or a private key that others can read, and start-up
warns about such an environment file and goes on."""
import json
import os
import shutil
import socket
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import installer_texts as t  # noqa: E402
from pki import CA  # noqa: E402

FAKES = Path(os.environ.get("VASTREL_FAKES") or Path(__file__).resolve().parents[2] / "build" / "dev" / "tests" / "fakes")
TOKEN = "tok-kept-from-children-5150"
MARKER = "kept as it was"  # another variable, which every program must still receive
SITE = "Default Web Site"
THUMBPRINT = "9F3A61C0DE11BA5E7711C0FFEE2B52C4D5E6F701"
BINDINGS = json.dumps([{"protocol": "https", "bindingInformation": "*:443:www.example.com"}]) + "\r\n"


def recording(what, log):
    """A shell command that appends `what`, whether API_TOKEN is set and VASTREL_MARKER to `log`."""
    return f"printf '%s|%s|%s\\n' \"{what}\" \"${{API_TOKEN+present}}\" \"${{VASTREL_MARKER-}}\" >> '{log}'"


def openssl_wrapper(directory, log):
    """An `openssl` first on PATH that records its environment and runs the real one."""
    real = shutil.which("openssl")
    directory.mkdir()
    wrapper = directory / "openssl"
    wrapper.write_text(f"#!/bin/sh\n{recording('openssl $1', log)}\nexec '{real}' \"$@\"\n")
    wrapper.chmod(0o755)


@pytest.mark.parametrize("source", ["config/.env", "process environment"])
def test_no_program_the_agent_starts_receives_the_token(agent, devserver, tmp_path, source):
    ca = CA(tmp_path / "ca")
    issued = ca.issue("www.example.test", 0x500)
    site = tmp_path / "site"
    site.mkdir()
    shell_log, fake_log = tmp_path / "programs.log", tmp_path / "fakes.jsonl"
    openssl_wrapper(tmp_path / "wrap", shell_log)
    apache = {"cert_path": str(site / "cert.pem"), "chain_path": str(site / "chain.pem"),
              "key_path": str(site / "key.pem"), "config_test": recording("config test", shell_log),
              "reload": recording("reload", shell_log)}
    yaml = (t.yaml_for(21, [("web", "apache", apache)]) +
            t.yaml_for(7, [("shop", "iis", {"site": SITE, "hostname": "www.example.com"}),
                           ("mail", "windows_exchange", {})]).split("\n", 1)[1])
    (tmp_path / "rules.json").write_text(json.dumps(t.host_rules(SITE, THUMBPRINT, THUMBPRINT, BINDINGS)))
    server = devserver({
        "tasks": [{"id": 1, "certificate_id": 12, "task_type": "CSR_UPDATE"},
                  {"id": 2, "certificate_id": 21, "task_type": "CERT_INSTALL"},
                  {"id": 3, "certificate_id": 7, "task_type": "CERT_INSTALL"}],
        "certificates": {"12": t.cert_record(12, "csr.example.test"),
                         "21": {**t.cert_record(21, "www.example.test"), "files": issued},
                         "7": t.cert_record(7, "www.example.com")}})
    env = {"PATH": f"{FAKES}:{tmp_path / 'wrap'}:{os.environ.get('PATH', '/usr/bin:/bin')}",
           "VASTREL_FAKE_RULES": str(tmp_path / "rules.json"), "VASTREL_FAKE_LOG": str(fake_log),
           "VASTREL_FAKE_ENV": "API_TOKEN,VASTREL_MARKER", "VASTREL_MARKER": MARKER}
    env_file = f"API_URL={server.url}\n"
    if source == "config/.env":
        env_file += f"API_TOKEN={TOKEN}\n"
    else:
        env["API_TOKEN"] = TOKEN
    a = agent(env_file=env_file, yaml_text=yaml, env=env).start()
    a.wait_for("No tasks available (20s)", timeout=90)
    a.interrupt()

    reports = [json.loads(r["body"])["status"] for r in server.requests("/report")]
    assert reports == ["completed"] * 3, a.stdout()
    # The agent itself still has the token: every request carries it.
    assert {dict(r["headers"]).get("X-VT-AGENT-TOKEN") for r in server.requests()} == {TOKEN}
    seen = [line.split("|") for line in shell_log.read_text().splitlines()]
    seen += [[c["program"], "present" if c["env"]["API_TOKEN"] is not None else "", c["env"]["VASTREL_MARKER"]]
             for c in t.recorded_calls(fake_log)]
    assert {s[0] for s in seen} == {"openssl genrsa", "openssl req", "openssl pkcs12", "openssl x509",
                                    "openssl pkey", "config test", "reload", "powershell", "iisreset"}, seen
    assert [s for s in seen if s[1:] != ["", MARKER]] == []
    assert TOKEN not in a.stdout() + a.stderr()


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


PASSWORD = "pw-Never-Shown-31"
# One usable installation, so that check has nothing to say about the configuration itself.
USABLE_YAML = "certificates:\n  - id: 3\n    installations:\n      - id: x\n        type: windows_exchange\n"


@pytest.mark.parametrize("answer, outcome", [
    ("accepted", "Heartbeat: accepted by {url}"),
    ("refused", "Heartbeat to {url} failed: API error: 401 Unauthorized"),
    ("unreachable", "Heartbeat to {url} failed: "),
])
def test_check_never_shows_the_url_password(agent, devserver, answer, outcome):
    if answer == "unreachable":
        port = closed_port()
    else:
        scripted = {"POST /heartbeat": [{"status": 401, "reason": "Unauthorized"}]} if answer == "refused" else {}
        port = devserver({"scripted": scripted}).port
    url = f"http://agent:{PASSWORD}@127.0.0.1:{port}"
    shown = f"http://agent:***@127.0.0.1:{port}"
    a = agent(env_file=f"API_URL={url}\nAPI_TOKEN={TOKEN}\n", yaml_text=USABLE_YAML)
    code, out, err = a.run("check", timeout=60)
    assert PASSWORD not in out + err and TOKEN not in out + err
    assert f"  API_URL: {shown}" in out.splitlines()
    expected = outcome.format(url=shown)
    if answer == "accepted":
        assert (code, err) == (0, ""), err
        assert expected in out.splitlines()
    else:
        assert code == 1 and len(err.splitlines()) == 1 and err.startswith(expected), err


@pytest.mark.parametrize("env_mode, key_mode, readable", [
    (0o600, 0o600, []),
    (0o644, 0o600, ["env"]),
    (0o640, 0o600, ["env"]),
    (0o604, None, ["env"]),
    (0o600, 0o644, ["key"]),
    (0o600, 0o640, ["key"]),
    (0o666, 0o604, ["env", "key"]),
])
def test_check_names_secrets_that_others_can_read(agent, devserver, env_mode, key_mode, readable):
    server = devserver()
    a = agent(env_file=f"API_URL={server.url}\nAPI_TOKEN={TOKEN}\n", yaml_text=USABLE_YAML)
    env = a.home / "config" / ".env"
    env.chmod(env_mode)
    key = a.home / "data" / "private" / "www.example.test_3" / "new" / "key.key"
    if key_mode is not None:
        key.parent.mkdir(parents=True)
        key.write_text("KEY\n")
        key.chmod(key_mode)
    code, out, err = a.run("check", timeout=60)
    problems = {"env": f"{env} can be read by other users; it holds the agent token",
                "key": f"{key} can be read by other users; private keys must not be"}
    assert (code, err.splitlines()) == (1 if readable else 0, [problems[r] for r in readable]), out
    assert f"Heartbeat: accepted by {server.url}" in out


@pytest.mark.parametrize("mode, warned", [(0o600, False), (0o640, True), (0o644, True)])
def test_start_up_warns_about_a_readable_environment_file_and_goes_on(agent, devserver, mode, warned):
    server = devserver()
    a = agent(env_file=f"API_URL={server.url}\nAPI_TOKEN={TOKEN}\n", yaml_text=USABLE_YAML)
    env = a.home / "config" / ".env"
    env.chmod(mode)
    a.start()
    a.wait_for("No tasks available (20s)", timeout=30)
    a.interrupt()
    warning = f"warning: {env} can be read by other users; it holds the agent token"
    assert [line for line in a.stderr().splitlines() if "can be read" in line] == ([warning] if warned else [])
    assert not [line for line in a.lines() if "can be read" in line]
    assert a.lines()[0] == "\U0001f680 Vastrel Agent started"
