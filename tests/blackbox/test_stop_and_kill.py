"""A stop (SIGTERM) or a kill (SIGKILL) at any moment of a task with four apache installations of
one certificate: every installation keeps a matching pair (all old or all new), nothing is left
beside the destinations after the next start, and the task cut off is reported. One agent per
folder; no server credentials in any program the agent starts."""
import json
import os
import random
import signal
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from harness import wait_until  # noqa: E402
from httpd import APACHE2, Httpd  # noqa: E402
from installs import record, yaml_text  # noqa: E402
from pki import CA  # noqa: E402

ROUNDS = 12
NAMES = ("cert.pem", "chain.pem", "key.pem")


def sites(tmp_path, h):
    """The httpd's own site and three more folders, one per installation."""
    return [h.site] + [tmp_path / f"site{k}" for k in range(1, 4)]


def put(site, files):
    site.mkdir(parents=True, exist_ok=True)
    for name, key in zip(NAMES, ("cert", "chain", "privkey")):
        (site / name).write_text(files[key])
    (site / "key.pem").chmod(0o600)


def pair(site):
    return tuple((site / n).read_text() if (site / n).exists() else None for n in NAMES)


def as_pair(files):
    return (files["cert"], files["chain"], files["privkey"])


def side_files(folders):
    return sorted(str(p) for d in folders for p in d.iterdir() if p.name.startswith("."))


def reports(server):
    return [json.loads(r["body"]) for r in server.requests("/report")]


@pytest.fixture
def four(tmp_path, agent, ca):
    """A real httpd serving the first of four apache installations of certificate 61, the old
    certificate everywhere; return (httpd, folders, old files, new files, agent)."""
    old = ca.issue("www.example.test", 0x700)
    new = ca.issue("www.example.test", 0x701)
    h = Httpd(tmp_path / "httpd")
    folders = sites(tmp_path, h)
    for f in folders:
        put(f, old)
    h.start()
    rng = random.Random(23)
    installations = []
    for k, f in enumerate(folders):
        pause = f"sleep {rng.uniform(0.05, 0.3):.2f}"
        cfg = {"cert_path": str(f / "cert.pem"), "chain_path": str(f / "chain.pem"), "key_path": str(f / "key.pem"),
               "reload": f"{pause}; {h.graceful}" if k == 0 else pause}
        if k == 0:
            cfg["config_test"] = h.config_test
        installations.append((f"web{k}", "apache", cfg))
    a = agent(yaml_text=yaml_text({61: installations}))
    yield h, folders, old, new, a
    h.stop()


def start_round(a, devserver, new, task_id):
    server = devserver({"tasks": [{"id": task_id, "certificate_id": 61, "task_type": "CERT_INSTALL"}],
                        "certificates": {"61": record(61, new)}})
    (a.home / "config" / ".env").write_text(f"API_URL={server.url}\nAPI_TOKEN=tok\n")
    a.start()
    a.wait_for(f"*** TASK {task_id},", timeout=30)
    return server


def restart_until_idle(a):
    """Start the agent again (it rolls back what a kill left) and stop it once it polls idle."""
    a.start()
    a.wait_for("No tasks available (20s)", timeout=30)
    assert a.interrupt() == 0
    return a.stdout()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_a_stop_or_kill_at_any_moment_leaves_matching_pairs_and_reports_the_task(four, devserver, sig):
    h, folders, old, new, a = four
    rng = random.Random(int(sig))
    journal = a.home / "data" / "journal"
    seen = {"old": 0, "new": 0, "restored": 0}
    for round_no in range(1, ROUNDS + 1):
        for f in folders:
            put(f, old)
        server = start_round(a, devserver, new, round_no)
        # The task downloads, stores and checks the key once per installation, then each reload
        # sleeps up to 0.3 s: the signal falls anywhere in it.
        subprocess.run(["sleep", f"{rng.uniform(0, 4.0):.2f}"])
        a.proc.send_signal(sig)
        rc = a.proc.wait(timeout=120)
        cut_in_installation = journal.exists() and any(journal.iterdir())
        if sig == signal.SIGTERM:
            assert rc == 0
            assert "\U0001F6D1 Vastrel Agent stopped" in a.stdout()
            assert not cut_in_installation, "a stop leaves no journal"
        else:
            assert rc == -signal.SIGKILL
        after = restart_until_idle(a)

        for f in folders:
            got = pair(f)
            assert got in (as_pair(old), as_pair(new)), f"round {round_no}: {f} holds a mixed pair"
            seen["old" if got == as_pair(old) else "new"] += 1
        assert side_files(folders) == [], f"round {round_no}"
        assert not journal.exists() or not any(journal.iterdir())
        sent = [r for r in reports(server)]
        # Every task taken is reported, wherever the signal fell: by the agent before it ended, or
        # by the next start (twice at most, when the kill fell between the server's answer and the
        # removal of the task's record).
        assert 1 <= len(sent) <= 2, f"round {round_no}: {sent}"
        if any(r["status"] == "completed" for r in sent):
            assert all(pair(f) == as_pair(new) for f in folders)
        if sig == signal.SIGTERM:
            # Reported once, before the exit: completed when the stop came after the task.
            assert len(sent) == 1, sent
            if sent[0]["status"] == "failed":
                assert "the agent was stopped" in sent[0]["report"]["error"], sent[0]
            else:
                assert all(pair(f) == as_pair(new) for f in folders)
        elif not cut_in_installation and sent[-1]["status"] == "failed":
            # Cut off outside an installation (download, store, between two installations).
            assert sent[-1]["report"]["error"].startswith("the agent stopped during the task"), sent
        elif cut_in_installation:
            # The next start put the files back (or, when the kill fell just after an installation
            # had ended, only removed its side files) and reported the task.
            lines = [line for line in after.splitlines()
                     if line.startswith(("Restored ", "Removed the temporary and backup files of "))]
            assert len(lines) == 1, after
            assert [r["status"] for r in sent] == ["failed"], sent
            error = sent[0]["report"]["error"]
            assert error.startswith("the agent stopped during the task: "), error
            if lines[0].startswith("Restored "):
                seen["restored"] += 1
                assert 'restored: "web' in error, error
        server.stop()
    print(f"{sig.name}: {seen}")
    # The rounds fell on different moments, and httpd takes whatever its folder holds now.
    assert seen["old"] and seen["new"], seen
    subprocess.run([APACHE2, "-f", str(h.conf), "-k", "graceful"], check=True, capture_output=True)
    assert wait_until(h.served_pem, 10, "httpd serving after the rounds")


# name, the server's answer to the report, where the report must be found
REPORT_CASES = [
    ("the server takes the report before the exit", None),
    ("the server never answers: kept below data/", {"hang": True, "hang_seconds": 30}),
]


@pytest.mark.parametrize("name,answer", REPORT_CASES, ids=[c[0] for c in REPORT_CASES])
def test_a_stop_past_its_grace_kills_the_reload_and_puts_the_files_back(tmp_path, agent, devserver, ca, name, answer):
    old = ca.issue("www.example.test", 0x710)
    new = ca.issue("www.example.test", 0x711)
    site = tmp_path / "site"
    put(site, old)
    (site / "cert.pem").chmod(0o640)
    marker = tmp_path / "reload-started"
    cfg = {"cert_path": str(site / "cert.pem"), "chain_path": str(site / "chain.pem"),
           "key_path": str(site / "key.pem"), "reload": f"touch '{marker}'; sleep 60"}
    scenario = {"tasks": [{"id": 5, "certificate_id": 61, "task_type": "CERT_INSTALL"}],
                "certificates": {"61": record(61, new)}}
    if answer:
        scenario["scripted"] = {"POST /task/5/report": [answer]}
    server = devserver(scenario)
    a = agent(yaml_text=yaml_text({61: [("web", "apache", cfg)]}), env={"VASTREL_STOP_GRACE_SECONDS": "1"})
    (a.home / "config" / ".env").write_text(f"API_URL={server.url}\nAPI_TOKEN=tok\n")
    a.start()
    wait_until(marker.exists, 30, "the reload")
    assert pair(site) == as_pair(new)
    a.proc.send_signal(signal.SIGTERM)
    assert a.proc.wait(timeout=60) == 0
    assert pair(site) == as_pair(old)
    assert oct((site / "cert.pem").stat().st_mode & 0o777) == oct(0o640)
    assert side_files([site]) == []
    error = "the agent was stopped during the installation; the previous files were restored"
    [sent] = reports(server)
    assert sent["status"] == "failed"
    assert sent["report"]["error"] == error
    kept = list((a.home / "data" / "reports").glob("*-5.report"))
    if answer:
        [kept] = kept
        head, body = kept.read_text().split("\n\n", 1)
        assert "task 5\n" in head
        body = json.loads(body)
        assert body["status"] == "failed"
        assert body["report"]["error"] == error
    else:
        assert kept == []
    assert "\U0001F6D1 Vastrel Agent stopped" in a.stdout()


def test_a_stop_within_its_grace_lets_the_config_test_finish_and_reports_completed(tmp_path, agent, devserver, ca):
    # systemd's KillMode=mixed sends the stop's SIGTERM to the agent alone: its config test runs on.
    old = ca.issue("www.example.test", 0x712)
    new = ca.issue("www.example.test", 0x713)
    site = tmp_path / "site"
    put(site, old)
    started, finished = tmp_path / "test-started", tmp_path / "test-finished"
    cfg = {"cert_path": str(site / "cert.pem"), "chain_path": str(site / "chain.pem"),
           "key_path": str(site / "key.pem"),
           "config_test": f"touch '{started}'; sleep 3; touch '{finished}'", "reload": "true"}
    server = devserver({"tasks": [{"id": 6, "certificate_id": 61, "task_type": "CERT_INSTALL"}],
                        "certificates": {"61": record(61, new)}})
    a = agent(yaml_text=yaml_text({61: [("web", "apache", cfg)]}))
    (a.home / "config" / ".env").write_text(f"API_URL={server.url}\nAPI_TOKEN=tok\n")
    a.start()
    wait_until(started.exists, 30, "the config test")
    assert not finished.exists()
    a.proc.send_signal(signal.SIGTERM)
    assert a.proc.wait(timeout=60) == 0
    assert finished.exists()
    assert pair(site) == as_pair(new)
    assert side_files([site]) == []
    [sent] = reports(server)
    assert sent["status"] == "completed", sent
    assert sent["report"]["summary"]["success"] == 1


def test_a_second_agent_on_the_same_folder_is_refused_and_check_still_works(agent, devserver):
    server = devserver({})
    a = agent()
    (a.home / "config" / ".env").write_text(f"API_URL={server.url}\nAPI_TOKEN=tok\n")
    a.start()
    a.wait_for("No tasks available (20s)")
    first = a.proc
    second = subprocess.run([str(a.exe)], cwd=a.cwd, env=a.env, capture_output=True, text=True, timeout=30)
    assert second.returncode == 1
    assert second.stderr.strip() == (f"another agent already runs from {a.home}: "
                                     f"{a.home / 'data' / 'agent.lock'} is held by process {first.pid}")
    assert second.stdout == ""
    check = subprocess.run([str(a.exe), "check"], cwd=a.cwd, env=a.env, capture_output=True, text=True, timeout=60)
    assert "another agent" not in check.stderr
    assert check.returncode == 0, check.stderr
    assert first.poll() is None
    assert a.interrupt() == 0


def test_a_lock_that_is_no_file_is_named_and_no_agent_is_blamed(agent, tmp_path):
    a = agent()
    lock = a.home / "data" / "agent.lock"
    (a.home / "data").mkdir(exist_ok=True)
    target = tmp_path / "target"
    cases = [
        ("a symbolic link", lambda: lock.symlink_to(target)),
        ("a FIFO", lambda: os.mkfifo(lock)),
        ("a folder", lambda: lock.mkdir()),
    ]
    for kind, make in cases:
        make()
        run = subprocess.run([str(a.exe)], cwd=a.cwd, env=a.env, capture_output=True, text=True, timeout=30)
        assert run.returncode == 1, kind
        assert run.stderr.strip() == f"cannot take the agent's lock: {lock} is {kind}; remove it", (kind, run.stderr)
        assert not target.exists(), kind  # the link is not followed
        if lock.is_dir() and not lock.is_symlink():
            lock.rmdir()
        else:
            lock.unlink()


def test_no_program_receives_the_server_url_or_token_but_proxies_stay(tmp_path, agent, devserver, ca):
    new = ca.issue("www.example.test", 0x720)
    site = tmp_path / "site"
    site.mkdir()
    pid_file = tmp_path / "sleeper.pid"
    # The reload leaves a program running, as a server started by a reload would.
    reload = f"sleep 30 >/dev/null 2>&1 & echo $! > '{pid_file}'"
    server = devserver({"tasks": [{"id": 1, "certificate_id": 61, "task_type": "CERT_INSTALL"}],
                        "certificates": {"61": record(61, new)}})
    url = server.url.replace("http://", "http://operator:s3cret-pw@")
    a = agent(yaml_text=yaml_text({61: [("web", "files", {"fullchain_path": str(site / "full.pem"),
                                                            "reload": reload})]}),
              env={"NO_PROXY": "example.invalid"})
    (a.home / "config" / ".env").write_text(f"API_URL={url}\nAPI_TOKEN=tok-secret\n")
    a.start()
    a.wait_for("No tasks available (20s)", timeout=60)
    pid = int(wait_until(lambda: pid_file.exists() and pid_file.read_text().strip(), 10, "the sleeper's pid"))
    try:
        environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    finally:
        os.kill(pid, signal.SIGKILL)
    names = {e.split(b"=", 1)[0] for e in environ if e}
    assert b"API_URL" not in names and b"API_TOKEN" not in names
    assert not any(b"s3cret-pw" in e or b"tok-secret" in e for e in environ)
    assert b"NO_PROXY=example.invalid" in environ
    assert a.interrupt() == 0


def openssl_hanging_after(bin_dir, mark, hung):
    """An openssl that, once `mark` exists, writes its pid to `hung` and never ends (the key check
    of the second installation, after the first one's reload made `mark`)."""
    bin_dir.mkdir(parents=True, exist_ok=True)
    script = bin_dir / "openssl"
    script.write_text(f'#!/bin/sh\nif [ -e "{mark}" ]; then echo $$ > "{hung}"; exec sleep 600; fi\nexec /usr/bin/openssl "$@"\n')
    script.chmod(0o755)
    return bin_dir


def between_two_installations(tmp_path, new):
    """The first installation done and reloaded, the second not begun."""
    mark, hung = tmp_path / "web-reloaded", tmp_path / "api-key-check"
    web, api = tmp_path / "web", tmp_path / "api"
    put(api, {"cert": "OLD API CERT\n", "chain": "OLD API CHAIN\n", "privkey": "OLD API KEY\n"})
    web.mkdir()
    installations = [("web", "files", {"fullchain_path": str(web / "full.pem"), "reload": f"touch '{mark}'"}),
                     ("api", "files", {"cert_path": str(api / "cert.pem"), "key_path": str(api / "key.pem")})]
    env = {"PATH": f"{openssl_hanging_after(tmp_path / 'bin', mark, hung)}:{os.environ.get('PATH', '/usr/bin:/bin')}"}

    def after(a):
        mark.unlink()
        os.kill(int(hung.read_text()), signal.SIGKILL)  # the key check the kill left behind
        assert (web / "full.pem").read_text() == new["fullchain"]
        assert (api / "cert.pem").read_text() == "OLD API CERT\n"
    return installations, {}, env, [hung.exists], after, 'the agent stopped during the task: installations completed: "web"'


def during_the_download(tmp_path, new):
    site = tmp_path / "site"
    put(site, {"cert": "OLD\n", "chain": "OLD CHAIN\n", "privkey": "OLD KEY\n"})
    installations = [("web", "files", {"cert_path": str(site / "cert.pem")})]
    scripted = {"GET /certificates/61/files": [{"hang": True, "hang_seconds": 60}],
                "GET /certificates/61": [{"hang": True, "hang_seconds": 60}]}

    def after(a):
        assert (site / "cert.pem").read_text() == "OLD\n"
    return installations, scripted, {}, ["/certificates/61"], after, \
        "the agent stopped during the task: no installation had ended, no installed file was changed"


def during_startups_report(tmp_path, new):
    """Killed during an installation, then again while the next start's report is on its way."""
    mark = tmp_path / "reload-started"
    site = tmp_path / "site"
    old = {"cert": "OLD\n", "chain": "OLD CHAIN\n", "privkey": "OLD KEY\n"}
    put(site, old)
    installations = [("web", "files", {"cert_path": str(site / "cert.pem"), "reload": f"touch '{mark}'; sleep 60"})]
    scripted = {"POST /task/9/report": [{"hang": True, "hang_seconds": 60}]}

    def after(a):
        assert (site / "cert.pem").read_text() == "OLD\n"
    return installations, scripted, {}, [mark.exists, "/report"], after, \
        'the agent stopped during the task: installations restored: "web"'


# name, the case's set-up
KILLS = [
    ("between two installations", between_two_installations),
    ("during the download", during_the_download),
    ("during start-up's report of a task cut off", during_startups_report),
]


@pytest.mark.parametrize("name,case", KILLS, ids=[k[0] for k in KILLS])
def test_a_kill_anywhere_in_a_task_ends_with_the_task_reported_at_the_next_start(tmp_path, agent, devserver, ca,
                                                                                  name, case):
    new = ca.issue("www.example.test", 0x730)
    installations, scripted, env, kills, after, error = case(tmp_path, new)
    server = devserver({"tasks": [{"id": 9, "certificate_id": 61, "task_type": "CERT_INSTALL"}],
                        "certificates": {"61": record(61, new)}, "scripted": scripted})
    a = agent(yaml_text=yaml_text({61: installations}), env=env)
    (a.home / "config" / ".env").write_text(f"API_URL={server.url}\nAPI_TOKEN=tok\n")
    # Each kill falls once its moment has come: a file made, or a request the server received.
    for moment in kills:
        a.start()
        if callable(moment):
            wait_until(moment, 60, f"{name}: the moment to kill")
        else:
            wait_until(lambda: server.requests(moment), 60, f"{name}: a request for {moment}")
        a.proc.kill()
        assert a.proc.wait(timeout=30) == -signal.SIGKILL
    # A report a kill cut off on its way was never answered: the server has not taken it.
    cut_off = len(reports(server))
    restart_until_idle(a)
    after(a)
    assert reports(server)[cut_off:] == [{"status": "failed", "report": {"error": error}}], reports(server)
    assert not any((a.home / "data" / "tasks").iterdir())
    journal = a.home / "data" / "journal"
    assert not journal.exists() or not any(journal.iterdir())
