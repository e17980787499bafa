"""CSR renewal end to end: the real openssl, the development server, the data trees."""
import json
import os
import re
import subprocess

from harness import wait_until

REPORT_OK = re.compile(r'^\{"status":"completed","report":\{"csr_result":\{"duration_ms":\d+\}\}\}$')
SUBJECT_ENV = "ORG='Acme Corp'\nCOUNTRY=ES\nSTATE=Madrid\nLOCALITY=\"Alcala de Henares\"\n"


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True, text=True, check=True).stdout


def cert_record(cid, cn):
    return {"id": cid, "status": "active", "common_name": cn, "cert_expiry_date_timestamp": "2027-01-01",
            "cert_expiry_days": 30, "files": {"privkey": "SERVER-SECRET"}}


def test_csr_update_end_to_end(agent, devserver):
    tasks = [{"id": 70 + i, "certificate_id": 12, "task_type": "CSR_UPDATE"} for i in range(3)]
    server = devserver({"tasks": tasks, "certificates": {"12": cert_record(12, "*.example.com")}})
    a = agent(env_file=f"API_URL={server.url}\nAPI_TOKEN=tok-9\n" + SUBJECT_ENV).start()
    a.wait_for("No tasks available (20s)", timeout=60)
    a.interrupt()

    reports = server.requests("/report")
    assert [r["path"] for r in reports] == ["/task/70/report", "/task/71/report", "/task/72/report"]
    assert all(REPORT_OK.match(r["body"]) for r in reports), [r["body"] for r in reports]

    lookups = server.requests("/certificates/12")
    gets = [r for r in lookups if r["method"] == "GET"]
    assert len(gets) == 3
    assert [k for k, _ in gets[0]["headers"]] == ["Host", "X-VT-AGENT-TOKEN", "Content-Type"]
    assert dict(gets[0]["headers"])["X-VT-AGENT-TOKEN"] == "tok-9"
    uploads = [r for r in lookups if r["method"] == "PATCH"]
    assert [u["path"] for u in uploads] == ["/certificates/12/csr"] * 3
    csrs = [json.loads(u["body"])["csr"] for u in uploads]

    private = a.home / "data" / "private" / "_wc.example.com_12"
    csrdir = a.home / "data" / "csr" / "_wc.example.com_12"
    assert (csrdir / "new" / "csr.csr").read_text() == csrs[2]
    assert (csrdir / "backup" / "csr.csr").read_text() == csrs[1]
    assert sorted(p.name for p in private.iterdir()) == ["backup", "new"]

    subject = openssl("req", "-noout", "-subject", "-nameopt", "RFC2253", stdin=csrs[2])
    assert subject.strip() == "subject=L=Alcala de Henares,ST=Madrid,C=ES,O=Acme Corp,CN=*.example.com"
    csr_pub = openssl("req", "-noout", "-pubkey", stdin=csrs[2])
    key_pub = openssl("pkey", "-pubout", "-in", str(private / "new" / "key.key"))
    assert csr_pub == key_pub

    out = a.stdout()
    assert "Checking certificate ID: 12\nCertificate: {ID:12 Status:active CommonName:*.example.com " in out
    assert "CertPFX: PrivateKey:}}\n" in out and "SERVER-SECRET" not in out
    assert out.count("Generating private key: *.example.com\nGenerating CSR: *.example.com\nDone\n"
                     "Se le ha actualizado el CSR al certificado: 12, con cn: *.example.com\n") == 3


def test_record_id_wins_and_unset_subject_values(agent, devserver):
    server = devserver({"tasks": [{"id": 1, "certificate_id": 5, "task_type": "CSR_UPDATE"}],
                        "certificates": {"5": cert_record(6, "host.example.com"),
                                         "6": cert_record(6, "host.example.com")}})
    a = agent(env_file=f"API_URL={server.url}\n").start()
    a.wait_for("No tasks available (20s)", timeout=30)
    a.interrupt()
    assert REPORT_OK.match(server.requests("/report")[0]["body"])
    upload = next(r for r in server.requests("/csr"))
    assert upload["path"] == "/certificates/6/csr"
    assert (a.home / "data" / "csr" / "host.example.com_6" / "new" / "csr.csr").exists()
    subject = openssl("req", "-noout", "-subject", stdin=json.loads(upload["body"])["csr"])
    assert "CN = host.example.com" in subject


def seed_generation(home, dirname, text):
    for tree, name in (("private", "key.key"), ("csr", "csr.csr")):
        d = home / "data" / tree / dirname / "new"
        d.mkdir(parents=True)
        (d / name).write_text(text)


def test_failures_are_reported_and_keep_the_previous_generation(agent, devserver):
    scripted = {
        "GET /certificates/7": [{"status": 500}, {"body": "garbage"}],
        "PATCH /certificates/7/csr": [{"status": 500}, {"status": 200, "body": ""}],
    }
    tasks = [{"id": i, "certificate_id": 7, "task_type": "CSR_UPDATE"} for i in range(1, 5)]
    server = devserver({"tasks": tasks, "certificates": {"7": cert_record(7, "www.example.com")},
                        "scripted": scripted})
    a = agent(env_file=f"API_URL={server.url}\n")
    seed_generation(a.home, "www.example.com_7", "OLD")
    a.start()
    a.wait_for("No tasks available (20s)", timeout=60)
    a.interrupt()

    errors = [json.loads(r["body"])["report"]["error"] for r in server.requests("/report")]
    assert [json.loads(r["body"])["status"] for r in server.requests("/report")] == ["failed"] * 4
    assert errors[0] == "error getting certificate: API error: 500 Internal Server Error"
    assert errors[1].startswith("error getting certificate: json: ")
    assert errors[2] == (f"error updating CSR: URL PETICION: {server.url}/certificates/7/csr"
                         " | API error: 500 Internal Server Error\n")
    assert errors[3].startswith("error updating CSR: json: ")
    lines = a.lines()
    assert "Error updating CSR:  error getting certificate: API error: 500 Internal Server Error" in lines

    # Two generations were made (tasks 3 and 4); the seeded one was dropped by the second.
    uploads = [json.loads(u["body"])["csr"] for u in server.requests("/csr")]
    csrdir = a.home / "data" / "csr" / "www.example.com_7"
    assert (csrdir / "backup" / "csr.csr").read_text() == uploads[0]
    assert (csrdir / "new" / "csr.csr").read_text() == uploads[1]


def test_missing_openssl(agent, devserver, tmp_path):
    server = devserver({"tasks": [{"id": 3, "certificate_id": 7, "task_type": "CSR_UPDATE"}],
                        "certificates": {"7": cert_record(7, "www.example.com")}})
    a = agent(env_file=f"API_URL={server.url}\n", env={"PATH": str(tmp_path / "no-such-dir")})
    seed_generation(a.home, "www.example.com_7", "OLD")
    a.start()
    a.wait_for("No tasks available (20s)", timeout=30)
    a.interrupt()
    report = json.loads(server.requests("/report")[0]["body"])
    assert report == {"status": "failed", "report": {
        "error": 'error generating CSR: exec: "openssl": executable file not found in $PATH'}}
    # Nothing was made, so nothing moved: the key in service is still the current one.
    for tree, name in (("csr", "csr.csr"), ("private", "key.key")):
        d = a.home / "data" / tree / "www.example.com_7"
        assert sorted(p.name for p in d.iterdir()) == ["new"]
        assert (d / "new" / name).read_text() == "OLD"
    assert server.requests("/csr") == []


def test_stop_ends_a_hung_openssl_and_its_children(agent, devserver, tmp_path):
    # An openssl that never ends, and leaves a child of its own behind: a stop must end both,
    # so that nothing the agent started outlives it.
    bindir = tmp_path / "bin"
    bindir.mkdir()
    pids = tmp_path / "pids"
    fake = bindir / "openssl"
    fake.write_text(f"#!/bin/sh\nsleep 300 &\necho $$ $! >{pids}\nwait\n")
    fake.chmod(0o755)
    server = devserver({"tasks": [{"id": 1, "certificate_id": 5, "task_type": "CSR_UPDATE"}],
                        "certificates": {"5": cert_record(5, "hang.example.com")}})
    a = agent(env_file=f"API_URL={server.url}\n", env={"PATH": f"{bindir}:/usr/bin:/bin"}).start()
    a.wait_for("Generating private key: hang.example.com", timeout=30)
    wait_until(lambda: pids.exists() and len(pids.read_text().split()) == 2, 10, "the hung openssl")
    children = [int(p) for p in pids.read_text().split()]

    assert a.interrupt() == 0

    def gone(pid):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        # A zombie waiting for its parent is ended too.
        try:
            return open(f"/proc/{pid}/stat").read().split()[2] == "Z"
        except FileNotFoundError:
            return True
    wait_until(lambda: all(gone(p) for p in children) or None, 5, "the agent's children to end")
    assert "Vastrel Agent stopped" in a.stdout()
    # Nothing half-made is left where the key in service lives.
    assert not (a.home / "data" / "private" / "hang.example.com_5" / "new").exists()


def key_yaml(entries):
    """certificates.yaml for {certificate id: {"key": ..., "reuse_key": ...}}, no installations."""
    lines = ["certificates:"]
    for cid, keys in entries.items():
        lines.append(f"  - id: {cid}")
        lines += [f"    {k}: {v}" for k, v in keys.items()]
    return "\n".join(lines) + "\n"


def key_kind(key_file):
    """Return what openssl reads in `key_file`: ("RSA", bits) or ("EC", curve)."""
    text = openssl("pkey", "-in", str(key_file), "-noout", "-text_pub")
    bits = re.search(r"Public-Key: \((\d+) bit\)", text).group(1)
    curve = re.search(r"NIST CURVE: (\S+)", text)
    return ("EC", curve.group(1)) if curve else ("RSA", int(bits))


def check_csr(csr, key_file):
    """Assert that `csr` verifies with its own signature, was signed with SHA-256 and holds the
    public key of `key_file`."""
    subprocess.run(["openssl", "req", "-verify", "-noout"], input=csr, capture_output=True, text=True, check=True)
    text = openssl("req", "-noout", "-text", stdin=csr)
    assert re.search(r"Signature Algorithm: (sha256WithRSAEncryption|ecdsa-with-SHA256)", text), text
    assert openssl("req", "-noout", "-pubkey", stdin=csr) == openssl("pkey", "-pubout", "-in", str(key_file))


# certificate id: (its keys in certificates.yaml, what openssl reads in the key made)
KEY_TYPES = {
    31: ({}, ("RSA", 2048)),
    32: ({"key": "rsa3072"}, ("RSA", 3072)),
    33: ({"key": "ec256"}, ("EC", "P-256")),
    34: ({"key": "ec384", "reuse_key": "false"}, ("EC", "P-384")),
}


def test_each_key_type_makes_its_key_and_a_csr_signed_with_it(agent, devserver):
    records = {str(cid): cert_record(cid, f"k{cid}.example.com") for cid in [*KEY_TYPES, 35]}
    tasks = [{"id": cid, "certificate_id": cid, "task_type": "CSR_UPDATE"} for cid in [*KEY_TYPES, 35]]
    server = devserver({"tasks": tasks, "certificates": records})
    yaml = key_yaml({**{cid: keys for cid, (keys, _) in KEY_TYPES.items()}, 35: {"key": "ec265"}})
    a = agent(env_file=f"API_URL={server.url}\n", yaml_text=yaml).start()
    a.wait_for("No tasks available (20s)", timeout=90)
    a.interrupt()

    reports = {int(r["path"].split("/")[2]): json.loads(r["body"]) for r in server.requests("/report")}
    uploads = {int(u["path"].split("/")[2]): json.loads(u["body"])["csr"] for u in server.requests("/csr")}
    for cid, (_, kind) in KEY_TYPES.items():
        assert reports[cid]["status"] == "completed", (cid, reports[cid])
        key_file = a.home / "data" / "private" / f"k{cid}.example.com_{cid}" / "new" / "key.key"
        assert key_kind(key_file) == kind, cid
        assert key_file.read_text().startswith("-----BEGIN PRIVATE KEY-----\n"), cid  # PKCS#8
        check_csr(uploads[cid], key_file)
    # A key type that does not exist stops that certificate's renewal before anything is made.
    assert reports[35] == {"status": "failed", "report": {"error": (
        'error generating CSR: certificate 35 in certificates.yaml: key "ec265" is not a key type '
        '(did you mean "ec256"?); expected rsa2048, rsa3072, rsa4096, ec256 or ec384')}}
    assert 35 not in uploads
    assert not (a.home / "data" / "private" / "k35.example.com_35").exists()


def test_a_kept_key_keeps_its_bytes_and_the_csr_is_renewed(agent, devserver):
    tasks = [{"id": 90 + i, "certificate_id": 9, "task_type": "CSR_UPDATE"} for i in range(2)]
    server = devserver({"tasks": tasks, "certificates": {"9": cert_record(9, "keep.example.com")}})
    a = agent(env_file=f"API_URL={server.url}\n", yaml_text=key_yaml({9: {"key": "ec384", "reuse_key": "true"}}))
    private = a.home / "data" / "private" / "keep.example.com_9"
    key_file = private / "new" / "key.key"
    key_file.parent.mkdir(parents=True)
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", str(key_file))
    key_file.chmod(0o600)
    key = key_file.read_bytes()
    a.start()
    a.wait_for("No tasks available (20s)", timeout=60)
    a.interrupt()

    assert [json.loads(r["body"])["status"] for r in server.requests("/report")] == ["completed"] * 2
    csrs = [json.loads(u["body"])["csr"] for u in server.requests("/csr")]
    # Both renewals used the key as it is: its bytes, and no backup of it.
    assert key_file.read_bytes() == key
    assert sorted(p.name for p in private.iterdir()) == ["new"]
    for csr in csrs:
        check_csr(csr, key_file)
    assert csrs[0] != csrs[1]
    csrdir = a.home / "data" / "csr" / "keep.example.com_9"
    assert (csrdir / "new" / "csr.csr").read_text() == csrs[1]
    assert (csrdir / "backup" / "csr.csr").read_text() == csrs[0]
    assert a.stdout().count("Reusing private key: keep.example.com\nGenerating CSR: keep.example.com\nDone\n") == 2
