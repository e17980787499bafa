"""A failed Apache installation leaves the server as it was: whatever fails before the reload
(a missing source, a destination that cannot take the new file, a full disk), every file of the
site is byte for byte as before, with its bits and owner, and httpd still starts with them."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from httpd import Httpd  # noqa: E402
from installs import record, run_tasks, snapshot, yaml_text  # noqa: E402
from pki import CA, serial_of  # noqa: E402

ROOT = os.geteuid() == 0




def no_key(files):
    return {k: v for k, v in files.items() if k != "privkey"}


def no_chain(files):
    return {k: v for k, v in files.items() if k != "chain"}


def long_chain(files):
    """A chain of more than one page (the issuer eight times over), so that it cannot take the
    place of a one-page chain on a full disk."""
    chain = files["chain"] * 8
    return {**files, "chain": chain, "fullchain": files["cert"] + chain}


def chain_elsewhere(h, folder):
    """Let the site's chain.pem be a link into `folder`, where the file itself lives."""
    (h.site / "chain.pem").symlink_to(folder / "chain.pem")
    return {}


def missing_folder(h, tmp, mounts):
    return {"chain_path": str(h.site / "nodir" / "chain.pem")}


def key_is_a_folder(h, tmp, mounts):
    (h.site / "key.d").mkdir()
    return {"key_path": str(h.site / "key.d")}


def device(h, tmp, mounts):
    return {"chain_path": "/dev/full"}


def read_only_folder(h, tmp, mounts):
    folder = mounts(tmp / "ro") if ROOT else tmp / "ro"
    folder.mkdir(exist_ok=True)
    return chain_elsewhere(h, folder)


def read_only_after_install(h, tmp):
    folder = tmp / "ro"
    if ROOT:  # root writes into any folder whatever its bits: the mount itself is made read-only
        subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True)
    else:
        folder.chmod(0o555)


def full_disk(h, tmp, mounts):
    if not ROOT:
        pytest.skip("a full disk needs a tmpfs mount, which needs root")
    return chain_elsewhere(h, mounts(tmp / "full"))


def fill_after_install(h, tmp):
    fd = os.open(tmp / "full" / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while os.write(fd, b"\0" * 4096):
            pass
    except OSError:
        pass
    finally:
        os.close(fd)


# name, what the server sends, how the site differs, what happens once httpd runs, config_test,
# the error (a pattern)
CASES = [
    ("no key from the server and none stored", no_key, None, None, False,
     r"install private key: open source: open \S+: no such file or directory"),
    ("the chain missing", no_chain, None, None, True,
     r"install chain: open source: open \S+chain\.pem: no such file or directory"),
    ("chain_path's folder does not exist", None, missing_folder, None, False,
     r"install chain: create destination: open \S+/nodir/chain\.pem: no such file or directory"),
    ("key_path is a folder", None, key_is_a_folder, None, True,
     r"install private key: create destination: \S+/key\.d is not a regular file"),
    ("chain_path is a device", None, device, None, False,
     r"install chain: create destination: /dev/full is not a regular file"),
    ("the chain's folder is read-only", None, read_only_folder, read_only_after_install, True,
     r"install chain: create destination: open \S+/ro/chain\.pem: (read-only file system|permission denied)"),
    ("the chain's disk is full", long_chain, full_disk, fill_after_install, False,
     r"install chain: copy file: write \S+/full/chain\.pem: no space left on device; "
     r"the previous files were restored"),
]


@pytest.mark.parametrize("name,send,site,after,config_test,error", CASES, ids=[c[0] for c in CASES])
def test_a_failed_installation_leaves_the_site_as_it_was(agent, devserver, tmp_path, mounts, name, send, site, after,
                                                         config_test, error):
    ca = CA(tmp_path / "ca")
    old = ca.issue("www.example.test", 0x600)
    h = Httpd(tmp_path / "httpd")
    cfg = {"cert_path": str(h.site / "cert.pem"), "chain_path": str(h.site / "chain.pem"),
           "key_path": str(h.site / "key.pem"), "reload": h.graceful}
    if config_test:
        cfg["config_test"] = h.config_test
    if site:
        cfg.update(site(h, tmp_path, mounts))
    h.install(old)
    (h.site / "cert.pem").chmod(0o640)
    if ROOT:
        os.chown(h.site / "cert.pem", 0, 65534)
    if after:
        after(h, tmp_path)
    try:
        h.start()
        elsewhere = [d for d in (tmp_path / "ro", tmp_path / "full") if d.exists()]
        before = snapshot(h.site, *elsewhere)

        new = ca.issue("www.example.test", 0x601)
        if send:
            new = send(new)
        _, reports = run_tasks(agent, devserver, {"61": record(61, new)}, yaml_text({61: [("web", "apache", cfg)]}),
                               [{"id": 1, "certificate_id": 61, "task_type": "CERT_INSTALL"}])
        [report] = reports
        assert report["status"] == "failed"
        assert re.fullmatch(error, report["report"]["error"]), report["report"]["error"]
        assert report["report"]["installations_results"][0]["message"] == (
            "Apache install failed: " + report["report"]["error"])
        assert snapshot(h.site, *elsewhere) == before

        # httpd runs on, and starts afresh with the files it has, presenting the old certificate.
        assert h.running()
        assert serial_of(h.served_pem()) == "0600"
        h.stop()
        h.start()
        assert serial_of(h.served_pem()) == "0600"
    finally:
        h.stop()
