"""What start-up trusts: a journal is obeyed only when the agent's own account alone could have
written it and only for the destinations certificates.yaml names (with the agent's own side-file
names beside them); a data/ another account owns or may write stops the start. Every journal
below is planted, as a hostile account or a careless deployment would leave it."""
import os
import subprocess

import pytest

from installs import yaml_text

NOBODY = 65534


def journal_text(task, target, existed, temporary="", backup="", ended=False):
    return (f"vastrel-journal 1\ntask {task}\ncertificate 61\ninstallation planted\ntype files\n"
            f"ended {int(ended)}\ntarget {target}\nexisted {int(existed)}\ntemporary {temporary}\n"
            f"backup {backup}\nend\n")


def tree(*roots):
    """Every entry below `roots`: a file's bytes, a folder, a link's target."""
    seen = {}
    for root in roots:
        for p in sorted(root.rglob("*")):
            seen[str(p)] = ("link", os.readlink(p)) if p.is_symlink() else (
                ("folder",) if p.is_dir() else p.read_bytes())
    return seen


@pytest.fixture
def setup(tmp_path, agent, devserver):
    """An agent with one `files` installation of certificate 61 into site/cert.pem, the current
    certificate there, and a file of another account's beside the tests' folder."""
    site = tmp_path / "site"
    site.mkdir()
    (site / "cert.pem").write_text("CURRENT CERTIFICATE\n")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "authorized_keys").write_text("ssh-ed25519 AAAA root's own key\n")
    server = devserver({})
    a = agent(yaml_text=yaml_text({61: [("web", "files", {"cert_path": str(site / "cert.pem")})]}))
    (a.home / "config" / ".env").write_text(f"API_URL={server.url}\nAPI_TOKEN=tok\n")
    (a.home / "config" / ".env").chmod(0o600)
    return a, server, site, elsewhere


def plant_outside(site, elsewhere):
    victim = elsewhere / "authorized_keys"
    return journal_text(777, victim, existed=False), victim


def plant_folder_as_temporary(site, elsewhere):
    tmp = site / ".cert.pem.vastrel-4242-1-1.tmp"
    (tmp / "inside").mkdir(parents=True)
    (tmp / "inside" / "keep.txt").write_text("a folder's content\n")
    return journal_text(777, site / "cert.pem", existed=True, temporary=tmp), tmp


def plant_backup_from_elsewhere(site, elsewhere):
    return journal_text(777, site / "cert.pem", existed=True, backup=elsewhere / "authorized_keys"), \
        elsewhere / "authorized_keys"


# name, what the journal plants, the words that name why it is not obeyed
PLANTED = [
    ("a file outside the configured destinations", plant_outside,
     "which certificates.yaml does not name as a destination"),
    ("a folder as a temporary", plant_folder_as_temporary, "is a folder"),
    ("a backup from elsewhere", plant_backup_from_elsewhere, "is not a name the agent gives beside"),
]


@pytest.mark.parametrize("name,plant,why", PLANTED, ids=[p[0] for p in PLANTED])
def test_a_planted_journal_touches_nothing_and_is_named(setup, name, plant, why):
    a, server, site, elsewhere = setup
    text, named = plant(site, elsewhere)
    journal = a.home / "data" / "journal" / "777-1-1.journal"
    journal.parent.mkdir(parents=True)
    journal.write_text(text)
    before = tree(site, elsewhere)
    a.start()
    a.wait_for("No tasks available (20s)", timeout=30)
    assert a.interrupt() == 0
    assert tree(site, elsewhere) == before
    assert journal.read_text() == text, "the journal stays for an administrator to look at"
    lines = [l for l in a.lines() if l.startswith("Not acting on the journal ")]
    assert len(lines) == 1, a.stdout()
    assert lines[0].startswith(f"Not acting on the journal {journal}: ") and why in lines[0], lines[0]
    assert str(named) in lines[0], lines[0]
    assert lines[0].endswith("; it is left as it is")
    # Task 777 never ran here: nothing is reported for it.
    assert server.requests("/report") == []


def owned_by_nobody(a, tmp_path):
    data = a.home / "data"
    data.mkdir()
    os.chown(data, NOBODY, NOBODY)
    return data, f"folder {data} belongs to nobody (uid 65534), not to root or the agent's account", f"chown root {data}"


def linked_to_nobodys_folder(a, tmp_path):
    theirs = tmp_path / "theirs"
    theirs.mkdir()
    os.chown(theirs, NOBODY, NOBODY)
    (a.home / "data").symlink_to(theirs)
    return theirs, f"folder {theirs} belongs to nobody (uid 65534), not to root or the agent's account", \
        f"chown root {theirs}"


def open_folder_below(a, tmp_path):
    reports = a.home / "data" / "reports"
    reports.mkdir(parents=True)
    reports.chmod(0o777)
    return a.home / "data", f"folder {reports} can be written by its group and every account", \
        f"chmod go-w {reports}"


# name, how data/ is made, for a start that must refuse
UNTRUSTED_DATA = [
    ("data/ owned by another account", owned_by_nobody),
    ("data/ a link to another account's folder", linked_to_nobodys_folder),
    ("a folder below data/ every account may write", open_folder_below),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="owners of other accounts need root")
@pytest.mark.parametrize("name,make", UNTRUSTED_DATA, ids=[u[0] for u in UNTRUSTED_DATA])
def test_a_data_folder_another_account_can_change_stops_the_start(setup, tmp_path, name, make):
    a, server, site, elsewhere = setup
    data, problem, remedy = make(a, tmp_path)
    # Even a journal that would be obeyed anywhere else: its folder is not the agent's alone.
    journal = data / "journal" / "5-1-1.journal"
    journal.parent.mkdir(exist_ok=True)
    journal.write_text(journal_text(5, site / "cert.pem", existed=False))
    before = tree(site, elsewhere)
    code, out, err = a.run(timeout=30)
    assert code == 1, (out, err)
    assert "Vastrel Agent started" not in out
    assert f"refusing to start: {problem}: another account could steer what the agent does; run: {remedy}" in err, err
    assert tree(site, elsewhere) == before
    assert journal.exists()
    assert server.requests() == []
    # check names the same folder and what to change.
    check = subprocess.run([str(a.exe), "check"], cwd=a.cwd, env=a.env, capture_output=True, text=True, timeout=60)
    assert check.returncode == 1
    assert f"{problem}: another account could steer what the agent does; run: {remedy}" in check.stderr, check.stderr
