"""The "status", "help" and "version" words and the metrics file: what the agent holds and how
healthy it is, read from config/ and data/ without contacting anybody."""
import fcntl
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
from installs import record, run_tasks, yaml_text  # noqa: E402
from pki import serial_of  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]


def run_word(a, *args):
    """Run the agent of `a` with `args` beside any process of it that runs; return status, output, errors."""
    p = subprocess.run([str(a.exe), *args], cwd=a.cwd, env=a.env, capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def status(a):
    """Run `status` and `status --json`; return the exit status, the text and the JSON document."""
    code, out, err = run_word(a, "status")
    jcode, jout, jerr = run_word(a, "status", "--json")
    assert err == jerr == "", err + jerr
    assert code == jcode, (out, jout)
    doc = json.loads(jout)
    assert doc["exit_status"] == code
    assert doc["status"] == ["ok", "warning", "critical", "unknown"][code]
    assert out.splitlines()[0].startswith(["OK", "WARNING", "CRITICAL", "UNKNOWN"][code])
    return code, out, doc


def files_config(d, reload="true"):
    return {"fullchain_path": str(d / "fullchain.pem"), "key_path": str(d / "key.pem"), "reload": reload}


def installed(agent, devserver, ca, tmp_path, days=90, reload="true", env=None):
    """An agent that has run one installation of certificate 21 (valid `days`) into files in
    `tmp_path`/site, and stopped; return it, the site folder and the certificate's files."""
    site = tmp_path / "site"
    site.mkdir()
    files = ca.issue("shop.example.test", 0x21, days=days)
    issued = time.monotonic()
    yaml = yaml_text({21: [("web", "files", files_config(site, reload))]})
    server = devserver({"tasks": [{"id": 1, "certificate_id": 21, "task_type": "CERT_INSTALL"}],
                        "certificates": {"21": record(21, files, cn="shop.example.test")}})
    a = agent(yaml_text=yaml, env=env)
    (a.home / "config" / ".env").write_text(f"API_URL={server.url}\nAPI_TOKEN=tok\n")
    a.start()
    a.wait_for("No tasks available (20s)", timeout=60)
    assert a.interrupt() == 0
    # Whole days left are counted down from the second the certificate was made; past that second
    # a certificate of `days` days has `days - 1` whole days left, whatever the machine's speed.
    time.sleep(max(0.0, 1.5 - (time.monotonic() - issued)))
    return a, site, files


def change_by_hand(a, site):
    (site / "fullchain.pem").write_text("edited\n")


def remove_by_hand(a, site):
    (site / "key.pem").unlink()


def report_waiting(a, site):
    (a.home / "data" / "reports").mkdir(exist_ok=True)
    (a.home / "data" / "reports" / "task-5.json").write_text("{}")


def break_yaml(a, site):
    (a.home / "config" / "certificates.yaml").write_text("certificates: [\n")


# (name, validity in days, reload, what is done afterwards, exit status, the problem reported first)
CASES = [
    ("completed", 90, "true", None, 0, None),
    ("destination changed by hand", 90, "true", change_by_hand, 1, "{site}/fullchain.pem changed since it was installed"),
    ("destination removed", 90, "true", remove_by_hand, 1, "{site}/key.pem missing"),
    ("report waiting", 90, "true", report_waiting, 1, "1 reports waiting to be sent"),
    ("close to expiry", 20, "true", None, 1, "certificate 21 expires in 19 days"),
    ("about to expire", 5, "true", None, 2, "certificate 21 expires in 4 days"),
    ("failed installation", 90, "exit 3", None, 2,
     'certificate 21, installation "web" failed: files reload failed: exit status 3'),
    ("configuration unreadable", 90, "true", break_yaml, 3, None),
]


@pytest.mark.parametrize("name, days, reload, then, code, problem", CASES, ids=[c[0] for c in CASES])
def test_status_after_an_installation(agent, devserver, ca, tmp_path, name, days, reload, then, code, problem):
    a, site, files = installed(agent, devserver, ca, tmp_path, days, reload)
    if then:
        then(a, site)
    got, out, doc = status(a)
    assert got == code, out
    if problem:
        assert doc["problems"][0]["text"] == problem.replace("{site}", str(site)), out
        assert out.splitlines()[0].startswith(["OK", "WARNING", "CRITICAL"][code] + ": " +
                                              problem.replace("{site}", str(site))), out
    if code == 3:
        assert "certificates.yaml" in doc["problems"][0]["text"]
        return
    assert doc["agent"] == {"running": False, "pid": None, "last_poll": doc["agent"]["last_poll"],
                            "last_heartbeat": None, "reports_waiting": 1 if then is report_waiting else 0}
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", doc["agent"]["last_poll"])
    [cert] = doc["certificates"]
    assert (cert["id"], cert["configured"], cert["stored"], cert["key"], cert["csr_pending"]) == (
        21, True, True, "matches", False)
    c = cert["certificate"]
    assert (c["common_name"], c["names"], c["issuer"]) == (
        "shop.example.test", ["DNS:shop.example.test", "IP Address:127.0.0.1"], "CN=Vastrel Test CA")
    assert c["serial"] == serial_of(files["cert"])
    assert c["days_left"] == days - 1
    [inst] = cert["installations"]
    assert (inst["id"], inst["type"], inst["configured"]) == ("web", "files", True)
    if reload == "true":
        assert (inst["last_result"], inst["error"]) == ("success", None)
        words = {"destination changed by hand": ("changed", "unchanged"),
                 "destination removed": ("unchanged", "missing")}.get(name, ("unchanged", "unchanged"))
        assert [(d["key"], d["path"], d["state"]) for d in inst["destinations"]] == [
            ("fullchain_path", str(site / "fullchain.pem"), words[0]), ("key_path", str(site / "key.pem"), words[1])]
        assert inst["time"] == inst["last_success"]
    else:
        # Never installed: no destinations to compare, and the error's first line.
        assert (inst["last_result"], inst["error"], inst["last_success"]) == (
            "failure", "files reload failed: exit status 3", None)
        assert inst["destinations"] == []
    # The text says the same to a person.
    assert "  common name: shop.example.test" in out.splitlines()
    assert f"  not after: {c['not_after']} ({days - 1} days left)" in out.splitlines()
    assert "  key: matches" in out.splitlines()


def test_status_of_a_running_agent_and_of_one_that_cannot_poll(agent, devserver, tmp_path):
    server = devserver()
    a = agent(env_file=f"API_URL={server.url}\n")
    a.start()
    try:
        a.wait_for("No tasks available (20s)", timeout=30)
        code, out, doc = status(a)
        assert code == 0, out
        assert doc["agent"]["running"] is True and doc["agent"]["pid"] == a.proc.pid
        assert doc["agent"]["last_poll"] is not None
        assert f"Agent: running (process {a.proc.pid})" in out.splitlines()
    finally:
        assert a.interrupt() == 0

    # The lock held by a process that has heard nothing from the server for an hour.
    hour_ago = int(time.time()) - 3600
    (a.home / "data" / "state.json").write_text(json.dumps(
        {"started": hour_ago, "last_poll": hour_ago, "last_heartbeat": hour_ago, "installations": [], "tasks": []}))
    with open(a.home / "data" / "agent.lock", "w") as lock:
        lock.write(f"{os.getpid()}\n")
        lock.flush()
        fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        code, out, doc = status(a)
    assert code == 2, out
    assert doc["problems"][0] == {"level": "critical", "text": "no successful poll for 10 minutes"}
    assert doc["agent"]["pid"] == os.getpid()


def test_help_and_version(agent):
    a = agent()
    for word in ("--help", "-h", "help"):
        code, out, err = a.run(word)
        assert (code, err) == (0, ""), word
        assert out.startswith("Vastrel Agent 1.2.2"), out
        for command in ("install", "uninstall", "start", "stop", "check", "status", "help", "version"):
            assert re.search(rf"^  {command} ", out, re.M), (command, out)
        assert f"Configuration: {a.home / 'config' / '.env'} and {a.home / 'config' / 'certificates.yaml'}" in out
    openssl = shutil.which("openssl")
    openssl_version = subprocess.run([openssl, "version"], capture_output=True, text=True).stdout.strip()
    for word in ("--version", "version"):
        code, out, err = a.run(word)
        assert (code, err) == (0, ""), word
        first, second = out.splitlines()
        built = re.fullmatch(r"vastrel-agent 1\.2\.2 \(commit ([0-9a-f]{12})(-modified)?\)", first)
        assert built, first
        # A commit of this repository, this one or one before it (the build may predate the last commit).
        ancestor = subprocess.run(["git", "-C", str(ROOT), "merge-base", "--is-ancestor", built.group(1), "HEAD"])
        assert ancestor.returncode == 0, first
        assert second == f"openssl: {openssl} ({openssl_version})"


@pytest.mark.skipif(not shutil.which("promtool"), reason="promtool (Debian's prometheus) is not installed")
def test_metrics_file_after_tasks(agent, devserver, ca, tmp_path):
    metrics = tmp_path / "textfile" / "vastrel.prom"
    metrics.parent.mkdir()
    a, site, files = installed(agent, devserver, ca, tmp_path, env={"VASTREL_METRICS_FILE": str(metrics)})
    text = metrics.read_text()
    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    assert check.stdout + check.stderr == "", check.stdout + check.stderr  # not even a lint remark
    samples = dict(line.rsplit(" ", 1) for line in text.splitlines() if not line.startswith("#"))
    assert samples['vastrel_tasks_total{type="CERT_INSTALL",status="completed"}'] == "1"
    assert samples['vastrel_installation_success{certificate_id="21",installation="web",type="files"}'] == "1"
    assert int(samples['vastrel_installation_last_success_timestamp_seconds{certificate_id="21",installation="web",'
                       'type="files"}']) > time.time() - 600
    days_left = (int(samples['vastrel_certificate_not_after_timestamp_seconds{certificate_id="21"}']) - time.time()) / 86400
    assert 89 < days_left <= 90
    assert int(samples["vastrel_last_poll_timestamp_seconds"]) > time.time() - 600
    assert samples["vastrel_reports_waiting"] == "0"
    assert oct(metrics.stat().st_mode & 0o777) == "0o644"  # node_exporter reads it as its own user


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *map(str, args)], input=stdin, capture_output=True, text=True,
                          check=True).stdout


def test_stored_keys_of_every_kind_and_what_openssl_says_of_each_certificate(agent, ca, tmp_path):
    """Keys made by openssl itself, of each kind, stored beside certificates that carry them or
    not: status tells each key's type and size and whether it matches, and shows every field of
    a certificate as openssl prints it."""
    a = agent()
    keys = {}
    for name, algorithm, opt in [("rsa2048", "RSA", "rsa_keygen_bits:2048"), ("rsa3072", "RSA", "rsa_keygen_bits:3072"),
                                 ("rsa4096", "RSA", "rsa_keygen_bits:4096"),
                                 ("ec256", "EC", "ec_paramgen_curve:P-256"), ("ec384", "EC", "ec_paramgen_curve:P-384")]:
        keys[name] = openssl("genpkey", "-algorithm", algorithm, "-pkeyopt", opt)
    # id: (the key stored, the key the certificate was issued for; None: no certificate), the
    # text status shows of the key, its JSON, and whether it matches.
    rsa = {"algorithm": "RSA", "curve": None}
    rows = {
        1: ("rsa2048", "rsa2048", "RSA 2048", dict(rsa, bits=2048), "matches"),
        2: ("rsa3072", "rsa3072", "RSA 3072", dict(rsa, bits=3072), "matches"),
        3: ("rsa4096", "rsa4096", "RSA 4096", dict(rsa, bits=4096), "matches"),
        4: ("ec256", "ec256", "EC P-256", {"algorithm": "EC", "bits": 256, "curve": "P-256"}, "matches"),
        5: ("ec384", "ec384", "EC P-384", {"algorithm": "EC", "bits": 384, "curve": "P-384"}, "matches"),
        6: ("ec256", "rsa2048", "EC P-256", {"algorithm": "EC", "bits": 256, "curve": "P-256"}, "does not match"),
        7: ("ec384", None, "EC P-384", {"algorithm": "EC", "bits": 384, "curve": "P-384"}, "stored"),
        8: ("garbage", "rsa2048", "unreadable: not a private key", None, "does not match"),
    }
    data = a.home / "data"
    certs = {}
    for cid, (stored, issued_for, *_rest) in rows.items():
        name = f"k{cid}.example.test_{cid}"
        (data / "private" / name / "new").mkdir(parents=True)
        key_text = keys.get(stored, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")
        (data / "private" / name / "new" / "key.key").write_text(key_text)
        if issued_for:
            files = ca.issue(f"k{cid}.example.test", 0x100 + cid, key_text=keys[issued_for], days=40)
            (data / "certificates" / name / "cert").mkdir(parents=True)
            (data / "certificates" / name / "cert" / "cert.pem").write_text(files["cert"])
            certs[cid] = files["cert"]
    code, out, doc = status(a)
    lines = out.splitlines()
    by_id = {c["id"]: c for c in doc["certificates"]}
    for cid, (stored, issued_for, shown, kind, word) in rows.items():
        c = by_id[cid]
        assert (c["key"], c["key_type"]) == (word, kind), cid
        at = lines.index(f"Certificate {cid} (not configured)")
        block = []
        for l in lines[at + 1:]:
            if l.startswith("Certificate "):
                break
            block.append(l)
        assert f"  key: {word}" in block and f"  key type: {shown}" in block, (cid, block)
        if cid not in certs:
            assert c["certificate"] is None
            continue
        # Every field as openssl prints it.
        printed = openssl("x509", "-noout", "-subject", "-issuer", "-serial", "-enddate", "-ext", "subjectAltName",
                          "-nameopt", "RFC2253,-esc_msb", stdin=certs[cid])
        fields = dict(l.split("=", 1) for l in printed.splitlines() if "=" in l and not l.startswith(" "))
        names = printed.splitlines()[-1].strip().split(", ")
        got = c["certificate"]
        assert got["issuer"] == fields["issuer"] and got["serial"] == fields["serial"], cid
        assert got["common_name"] == fields["subject"].split("CN=", 1)[1], cid
        assert got["names"] == names, cid
        end = subprocess.run(["date", "-u", "-d", fields["notAfter"], "+%Y-%m-%dT%H:%M:%SZ"], capture_output=True,
                             text=True, check=True).stdout.strip()
        assert got["not_after"] == end, cid
    assert code == 0, out  # a key that does not match is no problem of its own: a CSR may be on its way


@pytest.mark.skipif(not shutil.which("promtool"), reason="promtool (Debian's prometheus) is not installed")
def test_metrics_stay_valid_whatever_bytes_an_installation_id_holds(agent, devserver, ca, tmp_path):
    metrics = tmp_path / "textfile" / "vastrel.prom"
    metrics.parent.mkdir()
    site, other = tmp_path / "site", tmp_path / "other"
    site.mkdir()
    other.mkdir()
    files = ca.issue("shop.example.test", 0x22)
    # Saved by a Windows editor in Latin-1: "café", and a name with a quote and a backslash.
    yaml = yaml_text({22: [("cafe-id", "files", files_config(site)), ('a"b\\c', "files", files_config(other))]})
    yaml = yaml.encode().replace(b"cafe-id", b"caf\xe9")
    server = devserver({"tasks": [{"id": 1, "certificate_id": 22, "task_type": "CERT_INSTALL"}],
                        "certificates": {"22": record(22, files, cn="shop.example.test")}})
    a = agent(env_file=f"API_URL={server.url}\nAPI_TOKEN=tok\n", env={"VASTREL_METRICS_FILE": str(metrics)})
    (a.home / "config" / "certificates.yaml").write_bytes(yaml)
    a.start()
    a.wait_for("No tasks available (20s)", timeout=60)
    assert a.interrupt() == 0
    text = metrics.read_bytes().decode("utf-8")  # valid UTF-8 throughout
    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    assert 'vastrel_installation_success{certificate_id="22",installation="caf\\\\xe9",type="files"} 1' in text
    assert 'installation="a\\"b\\\\c"' in text
    warned = [x for x in a.stderr().splitlines() if "is not UTF-8" in x]
    assert warned == ['warning: installation id "caf\\xe9" of certificate 22 is not UTF-8 (a file saved in another '
                      'encoding?): the metrics write its stray bytes as \\xNN'], a.stderr()
