"""What an Apache installation refuses and what it keeps, against a real httpd: a link another
account owns, one file under two keys or two installations, a file with other names, an
append-only folder are refused before anything is written (and `check` says the same); a root
link is followed, a key file others can read is closed with a warning line, the ACL and extended
attributes of a destination stay, and new files get their modes whatever the umask."""
import os
import re
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from httpd import Httpd  # noqa: E402
from installs import record, snapshot, yaml_text  # noqa: E402
from pki import CA, serial_of  # noqa: E402

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="links of another account need root to make")
NOBODY = 65534
OWNER_RULE = "not to root or the agent's account"


def run(agent, devserver, cert, yaml, umask=None):
    """Run the agent on one installation task of certificate 61; return it and the report."""
    import json
    server = devserver({"tasks": [{"id": 1, "certificate_id": 61, "task_type": "CERT_INSTALL"}],
                        "certificates": {"61": record(61, cert)}})
    a = agent(yaml_text=yaml)
    (a.home / "config" / ".env").write_text(f"API_URL={server.url}\nAPI_TOKEN=tok\n")
    old = os.umask(umask) if umask is not None else None
    try:
        a.start()
    finally:
        if old is not None:
            os.umask(old)
    a.wait_for("No tasks available (20s)", timeout=90)
    a.interrupt()
    [report] = [json.loads(r["body"]) for r in server.requests("/report")]
    return a, report


def check_lines(a):
    code, out, err = a.run("check", timeout=60)
    assert code == 1, out + err
    return err.splitlines()


def link_of_nobody(h, tmp):
    """chain.pem is a link that nobody owns, to a chain elsewhere."""
    (tmp / "elsewhere").mkdir()
    shutil.copy(h.site / "chain.pem", tmp / "elsewhere" / "chain.pem")
    (h.site / "chain.pem").unlink()
    (h.site / "chain.pem").symlink_to(tmp / "elsewhere" / "chain.pem")
    os.lchown(h.site / "chain.pem", NOBODY, NOBODY)
    return {}, "chain_path", h.site / "chain.pem", (
        re.escape(f"symbolic link {h.site / 'chain.pem'} belongs to nobody (uid 65534), {OWNER_RULE}"))


def folder_link_of_nobody(h, tmp):
    """The site is reached through a link to its folder that nobody owns."""
    (tmp / "via").symlink_to(h.site)
    os.lchown(tmp / "via", NOBODY, NOBODY)
    via = tmp / "via"
    cfg = {"cert_path": str(via / "cert.pem"), "chain_path": str(via / "chain.pem"), "key_path": str(via / "key.pem")}
    return cfg, "cert_path", via / "cert.pem", re.escape(f"symbolic link {via} belongs to nobody (uid 65534), {OWNER_RULE}")


def full_chain_and_key_in_one_file(h, tmp):
    path = h.site / "cert.pem"
    return {"fullchain_path": str(path), "key_path": str(path)}, "fullchain_path", path, re.escape(
        f"key_path names the same file ({path}); one PEM file holding the full chain and the key is combined_path "
        "(type files)")


def hard_link(h, tmp):
    os.link(h.site / "key.pem", tmp / "key-copy.pem")
    return {}, "key_path", h.site / "key.pem", re.escape(
        f"{h.site / 'key.pem'} has 2 hard links: the other names would keep the old file")


def append_only_folder(h, tmp):
    (tmp / "ao").mkdir()
    shutil.copy(h.site / "chain.pem", tmp / "ao" / "chain.pem")
    (h.site / "chain.pem").unlink()
    (h.site / "chain.pem").symlink_to(tmp / "ao" / "chain.pem")
    if subprocess.run(["chattr", "+a", str(tmp / "ao")], capture_output=True).returncode != 0:
        pytest.skip("this file system takes no append-only flag")
    return {}, "chain_path", h.site / "chain.pem", re.escape(f"folder {tmp / 'ao'} is append-only (chattr +a)")


# name, how the site differs: returns (config changes, the refused key, its path, the reason as a pattern)
REFUSED = [
    ("a link another account owns", link_of_nobody),
    ("a link to the folder that another account owns", folder_link_of_nobody),
    ("the full chain and the key in one file", full_chain_and_key_in_one_file),
    ("a destination with two names", hard_link),
    ("an append-only folder", append_only_folder),
]


@pytest.mark.parametrize("name,site", REFUSED, ids=[c[0] for c in REFUSED])
def test_refused_before_anything_is_written_and_check_says_so(agent, devserver, tmp_path, name, site):
    ca = CA(tmp_path / "ca")
    h = Httpd(tmp_path / "httpd")
    h.install(ca.issue("www.example.test", 0x600))
    try:
        changes, key, path, reason = site(h, tmp_path)
        cfg = {"cert_path": str(h.site / "cert.pem"), "chain_path": str(h.site / "chain.pem"),
               "key_path": str(h.site / "key.pem"), "reload": h.graceful, **changes}
        h.start()
        folders = [h.site] + [d for d in (tmp_path / "elsewhere", tmp_path / "ao") if d.exists()]
        before = snapshot(*folders)

        a, report = run(agent, devserver, ca.issue("www.example.test", 0x601), yaml_text({61: [("web", "apache", cfg)]}))
        assert report["status"] == "failed"
        error = report["report"]["error"]
        assert re.fullmatch(re.escape(f"refusing {key} {path}: ") + reason, error), error
        assert snapshot(*folders) == before  # no temporary or saved file either
        assert serial_of(h.served_pem()) == "0600"

        lines = check_lines(a)
        expected = re.escape(f'certificate 61, installation "web" (apache): "{key}" {path}: ') + reason
        assert any(re.fullmatch(expected, line) for line in lines), lines
    finally:
        h.stop()
        subprocess.run(["chattr", "-a", str(tmp_path / "ao")], capture_output=True)


def test_two_installations_writing_one_file_are_both_refused(agent, devserver, tmp_path):
    ca = CA(tmp_path / "ca")
    h = Httpd(tmp_path / "httpd")
    h.install(ca.issue("www.example.test", 0x600))
    apache = {"cert_path": str(h.site / "cert.pem"), "chain_path": str(h.site / "chain.pem"),
              "key_path": str(h.site / "key.pem"), "reload": h.graceful}
    # The same file, reached through a root link: still one file.
    (tmp_path / "same").symlink_to(h.site)
    haproxy = {"combined_path": str(tmp_path / "same" / "key.pem")}
    before = snapshot(h.site)
    a, report = run(agent, devserver, ca.issue("www.example.test", 0x601),
                    yaml_text({61: [("web", "apache", apache), ("lb", "files", haproxy)]}))
    assert report["status"] == "failed"
    assert [r["message"] for r in report["report"]["installations_results"]] == [
        f'Apache install failed: refusing key_path {h.site / "key.pem"}: installation "lb" writes the same file '
        "with its combined_path",
        f'files install failed: refusing combined_path {tmp_path / "same" / "key.pem"}: installation "web" writes the '
        "same file with its key_path",
    ]
    assert snapshot(h.site) == before
    lines = check_lines(a)
    assert f'certificate 61, installation "web" (apache): "key_path" {h.site / "key.pem"}: installation "lb" writes ' \
           "the same file with its combined_path" in lines
    assert f'certificate 61, installation "lb" (files): "combined_path" {tmp_path / "same" / "key.pem"}: ' \
           'installation "web" writes the same file with its key_path' in lines


def root_link(h, tmp):
    (tmp / "elsewhere").mkdir()
    shutil.copy(h.site / "chain.pem", tmp / "elsewhere" / "chain.pem")
    (h.site / "chain.pem").unlink()
    (h.site / "chain.pem").symlink_to(tmp / "elsewhere" / "chain.pem")


def key_for_everyone(h, tmp):
    os.chmod(h.site / "key.pem", 0o644)


def acl_and_attribute(h, tmp):
    for cmd in (["setfacl", "-m", "u:www-data:r", str(h.site / "key.pem")],
                ["setfattr", "-n", "user.owner-note", "-v", "kept", str(h.site / "key.pem")]):
        if subprocess.run(cmd, capture_output=True).returncode != 0:
            pytest.skip(f"this file system refuses {cmd[0]}")


def access(path):
    """The ACL and the user attributes of `path`, as the tools print them."""
    acl = subprocess.run(["getfacl", "-cp", str(path)], capture_output=True, text=True, check=True).stdout
    attrs = subprocess.run(["getfattr", "-d", "-m", "^user\\.", "--absolute-names", str(path)], capture_output=True,
                           text=True, check=True).stdout
    return acl, attrs


# name, how the site differs, what the site holds afterwards: {name: mode}, a warning line expected,
# whether the key's ACL and attributes are compared
KEPT = [
    ("a root link is followed", root_link, {"cert.pem": 0o644, "key.pem": 0o600}, None, False),
    ("a key others can read is closed", key_for_everyone, {"key.pem": 0o640},
     "warning: {site}/key.pem holds a private key and other users could read it: its mode changed from 0644 to 0640",
     False),
    ("the ACL and a user attribute stay", acl_and_attribute, {"key.pem": 0o640}, None, True),
]


@pytest.mark.parametrize("name,site,modes,warning,acl", KEPT, ids=[c[0] for c in KEPT])
def test_installed_keeping_what_the_site_set(agent, devserver, tmp_path, name, site, modes, warning, acl):
    ca = CA(tmp_path / "ca")
    h = Httpd(tmp_path / "httpd")
    h.install(ca.issue("www.example.test", 0x600))
    os.chmod(h.site / "cert.pem", 0o644)
    site(h, tmp_path)
    before = access(h.site / "key.pem")
    cfg = {"cert_path": str(h.site / "cert.pem"), "chain_path": str(h.site / "chain.pem"),
           "key_path": str(h.site / "key.pem"), "reload": h.graceful, "verify_tls": h.address}
    try:
        h.start()
        a, report = run(agent, devserver, ca.issue("www.example.test", 0x601), yaml_text({61: [("web", "apache", cfg)]}))
        assert report["status"] == "completed", report
        assert serial_of(h.served_pem()) == "0601"
        for file, mode in modes.items():
            assert stat.S_IMODE((h.site / file).stat().st_mode) == mode, file
        if acl:
            assert "user:www-data:r--" in before[0] and "user.owner-note" in before[1], before
            assert access(h.site / "key.pem") == before
        if (tmp_path / "elsewhere").exists():
            assert (h.site / "chain.pem").is_symlink()
            assert "BEGIN CERTIFICATE" in (tmp_path / "elsewhere" / "chain.pem").read_text()
        warnings = [line for line in a.stderr().splitlines() if line.startswith("warning:")]
        assert warnings == ([warning.format(site=h.site)] if warning else [])
    finally:
        h.stop()


def test_new_destinations_get_their_modes_under_umask_000(agent, devserver, tmp_path):
    ca = CA(tmp_path / "ca")
    site = tmp_path / "site"
    site.mkdir()
    cfg = {"cert_path": str(site / "cert.pem"), "chain_path": str(site / "chain.pem"),
           "key_path": str(site / "key.pem"), "reload": "true"}
    _, report = run(agent, devserver, ca.issue("www.example.test", 0x601), yaml_text({61: [("web", "apache", cfg)]}),
                    umask=0)
    assert report["status"] == "completed", report
    assert {p.name: stat.S_IMODE(p.stat().st_mode) for p in site.iterdir()} == {
        "cert.pem": 0o644, "chain.pem": 0o644, "key.pem": 0o600}
