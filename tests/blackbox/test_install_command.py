"""The `command` installer type run by the real agent through sh: the variables a command
receives (checked against the stored files and openssl's own fingerprints), its exit status and
output in the report, and a command past its time-out killed together with what it started."""
import json
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from installs import record, yaml_text  # noqa: E402

VARIABLES = ["VASTREL_TASK_ID", "VASTREL_CERTIFICATE_ID", "VASTREL_INSTALLATION_ID", "VASTREL_COMMON_NAME",
             "VASTREL_CERT_FILE", "VASTREL_CHAIN_FILE", "VASTREL_FULLCHAIN_FILE", "VASTREL_KEY_FILE",
             "VASTREL_PFX_FILE", "VASTREL_SHA1", "VASTREL_SHA256", "VASTREL_NOT_AFTER", "VASTREL_PREVIOUS_SHA1"]


def run(agent, devserver, certificates, yaml, tasks, env_lines=""):
    server = devserver({"tasks": tasks, "certificates": certificates})
    a = agent(yaml_text=yaml)
    (a.home / "config" / ".env").write_text(f"API_URL={server.url}\nAPI_TOKEN=tok-secret\n{env_lines}")
    a.start()
    a.wait_for("No tasks available (20s)", timeout=90)
    a.interrupt()
    return a, [json.loads(r["body"]) for r in server.requests("/report")]


def fingerprint(path, digest):
    out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", f"-{digest}", "-in", path],
                         capture_output=True, text=True, check=True).stdout
    return out.strip().split("=", 1)[1].replace(":", "")


def not_after(path):
    out = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-dateopt", "iso_8601", "-in", path],
                         capture_output=True, text=True).stdout
    if out:  # "notAfter=2027-03-01 12:00:00Z"
        return out.strip().split("=", 1)[1].replace(" ", "T")
    out = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-in", path],
                         capture_output=True, text=True, check=True).stdout
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.strptime(out.strip().split("=", 1)[1], "%b %d %H:%M:%S %Y %Z"))


def check_environment(env, task, files):
    """The variables of one run against the stored files as they are right after it."""
    assert set(VARIABLES) <= set(env), sorted(set(VARIABLES) - set(env))
    # The agent's credentials never reach a command.
    assert "API_TOKEN" not in env and "API_URL" not in env
    assert not any("tok-secret" in v for v in env.values())
    assert (env["VASTREL_TASK_ID"], env["VASTREL_CERTIFICATE_ID"], env["VASTREL_INSTALLATION_ID"],
            env["VASTREL_COMMON_NAME"]) == (str(task), "31", "copy to appliance", "shop.example.test")
    stored = {"VASTREL_CERT_FILE": files["cert"], "VASTREL_CHAIN_FILE": files["chain"],
              "VASTREL_FULLCHAIN_FILE": files["fullchain"], "VASTREL_KEY_FILE": files["privkey"]}
    for name, text in stored.items():
        assert Path(env[name]).is_absolute() and Path(env[name]).read_text() == text, name
    assert Path(env["VASTREL_PFX_FILE"]).stat().st_size > 0
    cert = env["VASTREL_CERT_FILE"]
    assert env["VASTREL_SHA1"] == fingerprint(cert, "sha1")
    assert env["VASTREL_SHA256"] == fingerprint(cert, "sha256")
    assert env["VASTREL_NOT_AFTER"] == not_after(cert)


def test_a_command_receives_the_certificates_facts_and_the_one_it_replaces(agent, devserver, ca, tmp_path):
    first, second = ca.issue("shop.example.test", 0x901), ca.issue("shop.example.test", 0x902)
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    # Each run writes the environment it was given, NUL-separated, to a file of its own.
    command = f"env -0 > {dumps}/$VASTREL_TASK_ID.env"
    yaml = yaml_text({31: [("copy to appliance", "command", {"command": command})]})
    a = agent(yaml_text=yaml)
    envs = []
    for task, files in ((501, first), (502, second)):
        server = devserver({"tasks": [{"id": task, "certificate_id": 31, "task_type": "CERT_INSTALL"}],
                            "certificates": {"31": record(31, files, cn="shop.example.test")}})
        (a.home / "config" / ".env").write_text(f"API_URL={server.url}\nAPI_TOKEN=tok-secret\n")
        a.start()
        a.wait_for("No tasks available (20s)", timeout=90)
        a.interrupt()
        assert [json.loads(r["body"])["status"] for r in server.requests("/report")] == ["completed"]
        env = dict(e.split("=", 1) for e in (dumps / f"{task}.env").read_text().split("\0") if "=" in e)
        check_environment(env, task, files)
        envs.append(env)
    assert envs[0]["VASTREL_PREVIOUS_SHA1"] == ""
    # The second installation replaces the first certificate, which the store now keeps as its backup.
    first_file = tmp_path / "first.pem"
    first_file.write_text(first["cert"])
    assert envs[1]["VASTREL_PREVIOUS_SHA1"] == fingerprint(first_file, "sha1") != envs[1]["VASTREL_SHA1"]


def test_exit_status_output_and_time_out_in_the_report(agent, devserver, ca, tmp_path):
    pid_file = tmp_path / "sleeper.pid"
    cases = [
        # (command config, status, installation message; None for success)
        ({"command": "echo deployed"}, "completed", ""),
        ({"command": "echo copying; echo 'appliance refused the key' >&2; exit 3"}, "failed",
         "command install failed: exit status 3\ncopying\nappliance refused the key"),
        ({"command": f"sleep 300 & echo $! > {pid_file}; echo waiting; wait", "timeout": "1"}, "failed",
         f"command install failed: Command timed out after 1s: sh -c sleep 300 & echo $! > {pid_file}; echo waiting; "
         "wait\nwaiting"),
    ]
    certificates, entries, tasks = {}, {}, []
    for k, (cfg, _, _) in enumerate(cases):
        cid = 40 + k
        certificates[str(cid)] = record(cid, ca.issue("www.example.test", 0x910 + k))
        entries[cid] = [("hook", "command", cfg)]
        tasks.append({"id": cid, "certificate_id": cid, "task_type": "CERT_INSTALL"})
    _, reports = run(agent, devserver, certificates, yaml_text(entries), tasks)
    assert [r["status"] for r in reports] == [c[1] for c in cases]
    assert [r["report"]["installations_results"][0]["message"] for r in reports] == [c[2] for c in cases]
    # Killed with everything it started: the shell's own child is gone too.
    sleeper = int(pid_file.read_text())
    assert not Path(f"/proc/{sleeper}").exists() or "Z" in Path(f"/proc/{sleeper}/stat").read_text().split()[2]
