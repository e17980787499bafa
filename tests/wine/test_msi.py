"""The Windows package under Wine: Wine's own msiexec installs, upgrades and removes it, its
service manager runs the service; and the agent does key, CSR and PFX work with the openssl.exe
that ships beside it. The Wine prefix and a persistent wineserver are set up by
scripts/test-windows.sh, which also names the built openssl.exe (VASTREL_WIN_OPENSSL)."""
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from harness import SOURCE, Agent, DevServer, wait_until  # noqa: E402

EXE = os.environ.get("VASTREL_AGENT_EXE") or str(SOURCE / "build" / "windows" / "vastrel-agent.exe")
OPENSSL_DIR = os.environ.get("VASTREL_WIN_OPENSSL", "")
VERSION = os.environ.get("VASTREL_VERSION", "")
WINE = [str(SOURCE / "scripts" / "wine-run.sh")]
WINE_ENV = {k: os.environ[k] for k in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "HOME", "DISPLAY")
            if k in os.environ}
INSTALL_DIR = Path(os.environ.get("WINEPREFIX", "/nonexistent")) / "drive_c" / "Program Files" / "Vastrel Agent"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\vastrel-agent"
EVENTLOG_KEY = r"HKLM\System\CurrentControlSet\Services\EventLog\Application\vastrel-agent"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def wine(tmp, *args, timeout=180):
    """Run a Windows program; its streams go to files (a pipe would be lent to Wine's services)."""
    out, err = tmp / "wine.out", tmp / "wine.err"
    with open(out, "wb") as o, open(err, "wb") as e:
        code = subprocess.run([*WINE, *args], env={**WINE_ENV, "PATH": os.environ["PATH"]},
                              stdin=subprocess.DEVNULL, stdout=o, stderr=e, timeout=timeout).returncode
    return code, out.read_bytes().decode("utf-8", "replace")


def reg_keys(tmp, key):
    """Return {subkey path: {value name: (type, data)}} for `key` and everything below it, or {}."""
    code, text = wine(tmp, "reg", "query", key, "/s", timeout=60)
    keys, current = {}, None
    for line in text.replace("\r", "").split("\n"):
        if line.startswith("HKEY_"):
            current = keys.setdefault(line.strip(), {})
        elif line.startswith("    ") and current is not None:
            parts = line[4:].split("    ", 2)
            if len(parts) >= 2 and parts[1].startswith("REG_"):
                current[parts[0]] = (parts[1], parts[2] if len(parts) > 2 else "")
    return keys if code == 0 else {}


def reg_values(tmp, key):
    """Return the values of `key` itself, or None when the key does not exist."""
    keys = reg_keys(tmp, key)
    full = key.replace("HKLM\\", "HKEY_LOCAL_MACHINE\\").lower()
    return next((v for k, v in keys.items() if k.lower() == full), None)


def msiexec(tmp, *args):
    log = tmp / f"msiexec-{time.monotonic_ns()}.log"
    code, out = wine(tmp, "msiexec", *args, "/qn", "/l*v", windows_path(log), timeout=300)
    data = log.read_bytes() if log.exists() else b""
    text = data.decode("utf-16" if data[:2] == b"\xff\xfe" else "latin-1", "replace")
    return code, out + text[-4000:]


def product_entries(tmp):
    return [v for v in reg_keys(tmp, UNINSTALL_KEY).values()
            if v.get("DisplayName", ("", ""))[1] == "Vastrel Agent"]


def next_version(version):
    parts = version.split(".")
    parts[-1] = str(int(parts[-1]) + 1)
    return ".".join(parts)


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True, text=True, check=True).stdout


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """This version's package and the next one, signed with a throwaway code-signing certificate."""
    assert OPENSSL_DIR and VERSION, "VASTREL_WIN_OPENSSL and VASTREL_VERSION come from scripts/test-windows.sh"
    d = tmp_path_factory.mktemp("packages")
    for name in ("signer", "stranger"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN=Vastrel {name}",
                "-keyout", str(d / f"{name}.key"), "-out", str(d / f"{name}.pem"),
                "-addext", "extendedKeyUsage=codeSigning", "-addext", "keyUsage=digitalSignature")
    env = {**os.environ, "VASTREL_SIGN_CERT": str(d / "signer.pem"), "VASTREL_SIGN_KEY": str(d / "signer.key")}
    built = {}
    for version in (VERSION, next_version(VERSION)):
        out = d / f"vastrel-agent-{version}-x64.msi"
        last = subprocess.run(["bash", str(SOURCE / "scripts" / "make-msi.sh"), version, EXE,
                               str(Path(OPENSSL_DIR) / "openssl.exe"), str(out)],
                              env=env, capture_output=True, text=True, check=True).stdout.splitlines()[-1]
        assert last == str(out)
        built[version] = out
    return {"dir": d, "first": built[VERSION], "next": built[next_version(VERSION)], "cert": d / "signer.pem",
            "stranger": d / "stranger.pem"}


def verify(path, ca):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", str(ca), "-in", str(path)],
                          capture_output=True, text=True)


def test_package_and_its_programs_are_signed(packages, tmp_path):
    subprocess.run(["msiextract", "-C", str(tmp_path), str(packages["first"])], check=True, capture_output=True)
    programs = sorted(tmp_path.rglob("*.exe"))
    assert sorted(p.name for p in programs) == ["openssl.exe", "vastrel-agent.exe"]
    for signed in (packages["first"], packages["next"], *programs):
        ok = verify(signed, packages["cert"])
        assert ok.returncode == 0, f"{signed}:\n{ok.stdout}{ok.stderr}"
        assert verify(signed, packages["stranger"]).returncode != 0, signed


def msi_rows(package, table):
    """The rows of `table` in `package` as msiinfo exports them, each a list of its columns."""
    out = subprocess.run(["msiinfo", "export", str(package), table], capture_output=True, text=True,
                         check=True).stdout
    return [line.split("\t") for line in out.replace("\r", "").splitlines()[3:]]


# config\ (the token), data\ (the keys) and logs\ open to SYSTEM and Administrators only, nothing
# inherited from Program Files; data\ and logs\ made by the package for that, and never removed.
def test_package_locks_config_data_and_logs(packages):
    package = packages["first"]
    sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
    folders = {"CONFIGDIR": "config", "DATADIR": "data", "LOGSDIR": "logs"}
    assert sorted(msi_rows(package, "MsiLockPermissionsEx")) == [
        [f"Lock{d}", d, "CreateFolder", sddl, ""] for d in sorted(folders)]
    created = {directory: component for directory, component in msi_rows(package, "CreateFolder")}
    assert sorted(created) == sorted(folders)
    directories = {row[0]: row[1:] for row in msi_rows(package, "Directory")}
    assert {d: directories[d] for d in folders} == {d: ["INSTALLDIR", name] for d, name in folders.items()}
    attributes = {row[0]: int(row[3]) for row in msi_rows(package, "Component")}
    assert all(attributes[created[d]] & 0x10 for d in folders), attributes  # permanent


@pytest.fixture
def clean_install_dir(packages, tmp_path):
    """No package, service or files of an earlier run; and none left behind by this one."""
    def clean():
        for pkg in (packages["first"], packages["next"]):
            msiexec(tmp_path, "/x", windows_path(pkg))
        if reg_values(tmp_path, SERVICE_KEY) is not None:
            exe = shutil.copy2(EXE, tmp_path / "cleaner.exe")
            wine(tmp_path, "sc", "stop", "vastrel-agent")
            wine(tmp_path, windows_path(exe), "uninstall")
        shutil.rmtree(INSTALL_DIR, ignore_errors=True)
    clean()
    yield
    clean()


def registration_by_agent(tmp_path):
    """The service and event-log keys that "vastrel-agent.exe install" writes for the installed path."""
    INSTALL_DIR.mkdir(parents=True)
    shutil.copy2(EXE, INSTALL_DIR / "vastrel-agent.exe")
    exe = "C:\\Program Files\\Vastrel Agent\\vastrel-agent.exe"
    assert wine(tmp_path, exe, "install")[0] == 0
    try:
        return reg_values(tmp_path, SERVICE_KEY), reg_values(tmp_path, EVENTLOG_KEY)
    finally:
        assert wine(tmp_path, exe, "uninstall")[0] == 0
        shutil.rmtree(INSTALL_DIR)


def service_processes():
    """The installed agent's processes in this Wine prefix (other prefixes may run their own)."""
    found = []
    for proc in Path("/proc").iterdir():
        try:
            args = (proc / "cmdline").read_bytes().split(b"\0")[0].decode("utf-8", "replace")
            if args.lower() == "c:\\program files\\vastrel agent\\vastrel-agent.exe" and \
                    f"WINEPREFIX={os.environ['WINEPREFIX']}".encode() in (proc / "environ").read_bytes().split(b"\0"):
                found.append(proc.name)
        except OSError:
            continue
    return found


def same_registration(values):
    """Service values as compared: Windows Installer quotes a binary path with blanks, as "install"
    does; Wine's msiexec leaves the quotes out, and its service manager starts it all the same."""
    return {k: (t, d.strip('"') if k == "ImagePath" else d) for k, (t, d) in values.items()}


def polls_since(server, since, token):
    return [r for r in server.requests("/get-task")
            if r["time"] >= since and dict(r["headers"]).get("X-VT-AGENT-TOKEN") == token]


def test_install_upgrade_remove(packages, tmp_path, clean_install_dir):
    server = DevServer(tmp_path / "server", {})
    try:
        service_by_agent, eventlog_by_agent = registration_by_agent(tmp_path)
        assert service_by_agent and eventlog_by_agent

        # Set-up first, package second: the package never overwrites a config\.env that is there.
        env_text = f"API_URL={server.url}\nAPI_TOKEN=msi-token\nORG='Acme Corp'\n"
        (INSTALL_DIR / "config").mkdir(parents=True)
        (INSTALL_DIR / "config" / ".env").write_text(env_text)

        since = time.time()
        code, log = msiexec(tmp_path, "/i", windows_path(packages["first"]))
        assert code == 0, log
        assert same_registration(reg_values(tmp_path, SERVICE_KEY)) == same_registration(service_by_agent)
        assert reg_values(tmp_path, EVENTLOG_KEY) == eventlog_by_agent
        # data\ and logs\ come empty with the package, locked like config\ (see above).
        assert sorted(p.name for p in INSTALL_DIR.iterdir()) == ["config", "data", "logs", "openssl.cnf",
                                                                  "openssl.exe", "vastrel-agent.exe"]
        assert (INSTALL_DIR / "config" / ".env").read_text() == env_text
        assert (INSTALL_DIR / "config" / "certificates.yaml").read_text() == ""
        wait_until(lambda: polls_since(server, since - 1, "msi-token"), 60, "a poll from the installed service")
        assert len(service_processes()) == 1
        assert [e["DisplayVersion"][1] for e in product_entries(tmp_path)] == [VERSION]

        (INSTALL_DIR / "data").mkdir(exist_ok=True)
        (INSTALL_DIR / "data" / "keep.txt").write_text("the agent's own data\n")
        (INSTALL_DIR / "config" / "certificates.yaml").write_text("7:\n  installations: []\n")

        since = time.time()
        code, log = msiexec(tmp_path, "/i", windows_path(packages["next"]))
        assert code == 0, log
        assert [e["DisplayVersion"][1] for e in product_entries(tmp_path)] == [next_version(VERSION)]
        assert same_registration(reg_values(tmp_path, SERVICE_KEY)) == same_registration(service_by_agent)
        wait_until(lambda: polls_since(server, since, "msi-token"), 60, "a poll from the upgraded service")
        assert len(service_processes()) == 1
        assert (INSTALL_DIR / "config" / ".env").read_text() == env_text
        assert (INSTALL_DIR / "config" / "certificates.yaml").read_text() == "7:\n  installations: []\n"
        assert (INSTALL_DIR / "data" / "keep.txt").read_text() == "the agent's own data\n"

        code, log = msiexec(tmp_path, "/x", windows_path(packages["next"]))
        assert code == 0, log
        assert reg_values(tmp_path, SERVICE_KEY) is None
        assert reg_values(tmp_path, EVENTLOG_KEY) is None
        assert product_entries(tmp_path) == []
        # What the agent wrote itself (its data and its logs) and the configuration stay.
        assert sorted(p.name for p in INSTALL_DIR.iterdir()) == ["config", "data", "logs"]
        assert (INSTALL_DIR / "config" / ".env").read_text() == env_text
        assert (INSTALL_DIR / "config" / "certificates.yaml").read_text() == "7:\n  installations: []\n"
        assert (INSTALL_DIR / "data" / "keep.txt").read_text() == "the agent's own data\n"
        wait_until(lambda: not service_processes(), 30, "the service process to end")
    finally:
        server.stop()


# --- key, CSR and PFX work with the bundled openssl.exe ---------------------------------------

SUBJECT = {"ORG": "Ñandú Café S.L.", "COUNTRY": "ES", "STATE": "Castilla y León", "LOCALITY": "A Coruña"}
CN = "intranet.zürich.example"


def issued_certificate(d):
    """A CA and a leaf certificate with its key, as the server would send them."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA",
            "-keyout", str(d / "ca.key"), "-out", str(d / "ca.pem"))
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=pfx.example.com",
            "-keyout", str(d / "leaf.key"), "-out", str(d / "leaf.csr"))
    openssl("x509", "-req", "-in", str(d / "leaf.csr"), "-CA", str(d / "ca.pem"), "-CAkey", str(d / "ca.key"),
            "-CAcreateserial", "-days", "2", "-out", str(d / "leaf.pem"))
    cert, chain = (d / "leaf.pem").read_text(), (d / "ca.pem").read_text()
    return {"cert": cert, "chain": chain, "fullchain": cert + chain, "privkey": (d / "leaf.key").read_text()}


def record(cid, cn, files=None):
    return {"id": cid, "status": "active", "common_name": cn, "cert_expiry_date_timestamp": "2027-01-01",
            "cert_expiry_days": 30, "files": files or {}}


def run_tasks(root, scenario, bundled):
    """Run the agent until it has done every task; return it and the server's record of requests."""
    server = DevServer(root / "server", scenario)
    env_file = f"API_URL={server.url}\n" + "".join(f"{k}='{v}'\n" for k, v in SUBJECT.items())
    a = Agent(root, EXE, env_file, "", WINE_ENV, launcher=WINE)
    if bundled:
        shutil.copy2(Path(OPENSSL_DIR) / "openssl.exe", a.home / "openssl.exe")
        shutil.copy2(SOURCE / "packaging" / "windows" / "openssl.cnf", a.home / "openssl.cnf")
    try:
        a.start()
        a.wait_for("No tasks available (20s)", timeout=180)
        a.interrupt()
        return a, server.requests()
    finally:
        a.kill()
        server.stop()


def body(requests, path):
    return json.loads(next(r["body"] for r in requests if r["path"] == path))


@pytest.fixture(scope="module")
def bundled_run(tmp_path_factory):
    """One agent run with openssl.exe beside it and none on its PATH: a CSR task, then an installation."""
    assert OPENSSL_DIR, "VASTREL_WIN_OPENSSL comes from scripts/test-windows.sh"
    root = tmp_path_factory.mktemp("bundled")
    files = issued_certificate(root)
    scenario = {"tasks": [{"id": 1, "certificate_id": 12, "task_type": "CSR_UPDATE"},
                          {"id": 2, "certificate_id": 31, "task_type": "CERT_INSTALL"}],
                "certificates": {"12": record(12, CN), "31": record(31, "pfx.example.com", files)}}
    a, requests = run_tasks(root / "run", scenario, bundled=True)
    return {"agent": a, "requests": requests, "files": files, "dir": root}


def test_csr_with_bundled_openssl(bundled_run):
    a, requests = bundled_run["agent"], bundled_run["requests"]
    # Wine's PATH holds only its own system folders: the openssl that ran is the one beside the agent.
    assert not list((Path(os.environ["WINEPREFIX"]) / "drive_c" / "windows").rglob("openssl.exe"))
    report = body(requests, "/task/1/report")
    assert report["status"] == "completed", report
    upload = body(requests, "/certificates/12/csr")["csr"]
    home = a.home / "data"
    assert (home / "csr" / f"{CN}_12" / "new" / "csr.csr").read_bytes().decode() == upload

    subject = openssl("req", "-noout", "-subject", "-nameopt", "RFC2253,-esc_msb,show_type", stdin=upload)
    assert subject.strip() == ("subject=L=UTF8STRING:A Coruña,ST=UTF8STRING:Castilla y León,C=PRINTABLESTRING:ES,"
                               "O=UTF8STRING:Ñandú Café S.L.,CN=UTF8STRING:intranet.zürich.example")
    key = home / "private" / f"{CN}_12" / "new" / "key.key"
    assert "2048 bit" in openssl("rsa", "-in", str(key), "-noout", "-text").splitlines()[0]
    assert openssl("req", "-noout", "-pubkey", stdin=upload) == openssl("pkey", "-pubout", "-in", str(key))


def pkcs12_info(pfx):
    return subprocess.run(["openssl", "pkcs12", "-in", str(pfx), "-passin", "pass:", "-info", "-nodes"],
                          capture_output=True, text=True)


def test_pfx_with_bundled_openssl(bundled_run):
    a, files = bundled_run["agent"], bundled_run["files"]
    pfx = a.home / "data" / "certificates" / "pfx.example.com_31" / "cert" / "cert.pfx"
    info = pkcs12_info(pfx)
    assert info.returncode == 0, info.stderr
    out = info.stdout
    # The certificate, its chain and the key that belongs to it.
    assert "subject=CN = pfx.example.com" in out and "subject=CN = Test CA" in out
    key = bundled_run["dir"] / "from-pfx.key"
    key.write_text(out[out.index("-----BEGIN PRIVATE KEY-----"):out.index("-----END PRIVATE KEY-----") + 25] + "\n")
    assert openssl("pkey", "-pubout", "-in", str(key)) == openssl("pkey", "-pubout", "-in",
                                                                    str(bundled_run["dir"] / "leaf.key"))


# The PKCS#12 algorithms that Windows Server 2016 and older can import: 3DES with SHA-1 and a SHA-1 MAC.
def test_pfx_algorithms(bundled_run):
    pfx = bundled_run["agent"].home / "data" / "certificates" / "pfx.example.com_31" / "cert" / "cert.pfx"
    err = pkcs12_info(pfx).stderr
    assert "MAC: sha1," in err, err
    assert "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC" in err, err
    assert "PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC" in err, err


def test_without_any_openssl_the_error_is_unchanged(tmp_path):
    scenario = {"tasks": [{"id": 5, "certificate_id": 12, "task_type": "CSR_UPDATE"}],
                "certificates": {"12": record(12, "host.example.com")}}
    a, requests = run_tasks(tmp_path, scenario, bundled=False)
    assert body(requests, "/task/5/report") == {"status": "failed", "report": {
        "error": 'error generating CSR: exec: "openssl": executable file not found in %PATH%'}}
