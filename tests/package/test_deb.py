"""The Debian package: lintian's verdict, and its whole life in a throwaway Debian root made
with mmdebstrap (installed, checked, upgraded over an edited configuration, removed, purged).

VASTREL_DEB names the package; without it the test builds one with scripts/package-linux.sh.
The root lives beside the package in the build directory; a passing test deletes it, a failing
one leaves it there for a look (the next run replaces it)."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("VASTREL_SOURCE") or Path(__file__).resolve().parents[2])
BASE = "/opt/vastrel-agent"
ETC = "/etc/vastrel-agent"
UNIT = "/lib/systemd/system/vastrel-agent.service"
WANTS = "/etc/systemd/system/multi-user.target.wants/vastrel-agent.service"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# Every systemctl call of the maintainer scripts goes through this first on PATH, then on to
# the real one; with no systemd running, the calls that need it fail, as the scripts allow.
RECORDER = """#!/bin/sh
echo "$*" >>/var/tmp/systemctl.calls
exec /usr/bin/systemctl "$@"
"""
# For the install word alone: a running systemd that accepts daemon-reload and enable.
STANDIN = """#!/bin/sh
[ "$1" = is-system-running ] && echo running
exit 0
"""


@pytest.fixture(scope="module")
def deb():
    path = os.environ.get("VASTREL_DEB")
    if not path:
        run = subprocess.run(["bash", str(SOURCE / "scripts" / "package-linux.sh")],
                             capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        path = run.stdout.splitlines()[-1]
    return Path(path)


def field(deb, name):
    return subprocess.run(["dpkg-deb", "--field", str(deb), name], capture_output=True, text=True,
                          check=True).stdout.strip()


def test_lintian_finds_no_errors(deb):
    run = subprocess.run(["lintian", "--pedantic", str(deb)], capture_output=True, text=True)
    tags = [line for line in run.stdout.splitlines() if re.match(r"[EWIPX]: ", line)]
    print("\n".join(tags))
    assert not [t for t in tags if t.startswith("E: ")], run.stdout
    assert run.returncode == 0, run.stdout + run.stderr


class Root:
    """A Debian root of its own; commands run in it with /proc mounted in a private mount
    namespace, so nothing is left mounted when they end."""

    def __init__(self, path):
        self.path = path

    def __truediv__(self, inside):
        return self.path / inside.lstrip("/")

    def run(self, *cmd, env=None, ok=True):
        script = 'mount -t proc proc "$0/proc" && exec chroot "$0" "$@"'
        environment = ["LC_ALL=C.UTF-8", f"PATH={PATH}", "DEBIAN_FRONTEND=noninteractive"]
        environment += [f"{k}={v}" for k, v in (env or {}).items()]
        # No terminal and no input: a configuration-file question would fail, not wait.
        run = subprocess.run(["unshare", "--mount", "--fork", "sh", "-c", script, str(self.path),
                              "env", "-i", *environment, *cmd],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
        if ok:
            assert run.returncode == 0, f"{cmd}: {run.returncode}\n{run.stdout}{run.stderr}"
        return run

    def systemctl_calls(self):
        """Return the systemctl calls since the last look, and forget them."""
        log = self / "/var/tmp/systemctl.calls"
        if not log.exists():
            return []
        calls = log.read_text().splitlines()
        log.unlink()
        print("systemctl calls:", calls)
        return calls

    def discard(self):
        assert not os.path.ismount(self / "/proc")
        shutil.rmtree(self.path)

    def status(self):
        return self.run("dpkg-query", "-W", "-f=${Status} ${Version}", "vastrel-agent", ok=False).stdout


def host_suite():
    for line in Path("/etc/os-release").read_text().splitlines():
        if line.startswith("VERSION_CODENAME="):
            return line.split("=", 1)[1].strip('"')
    return "bookworm"


@pytest.fixture
def root(deb):
    if os.geteuid() != 0:
        pytest.skip("mmdebstrap builds its Debian root with chroot, which needs root")
    for tool in ("mmdebstrap", "unshare"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} is not installed (scripts/setup-deps.sh installs it)")
    path = deb.parent / "package-test-root"
    shutil.rmtree(path, ignore_errors=True)
    # The package's dependencies come from the archive up front, so that installing it is a
    # plain dpkg run; systemd brings the real systemctl and systemd-analyze.
    names = [re.match(r"\s*([a-z0-9][a-z0-9+.-]*)", alt.split("|")[0]).group(1)
             for alt in field(deb, "Depends").split(",")]
    mirrors = [s for s in ["/etc/apt/sources.list.d/debian.sources"] if Path(s).exists()]
    # A root that lives for one test needs no fsync.
    run = subprocess.run(["mmdebstrap", "--mode=root", "--variant=essential", "--quiet",
                          "--dpkgopt=force-unsafe-io",
                          "--include=" + ",".join(names + ["systemd"]), host_suite(), str(path), *mirrors],
                         capture_output=True, text=True, timeout=900)
    assert run.returncode == 0, run.stderr
    print(f"Debian root: {path}")
    r = Root(path)
    (r / "/usr/local/sbin/systemctl").write_text(RECORDER)
    (r / "/usr/local/sbin/systemctl").chmod(0o755)
    (r / "/var/tmp/units").mkdir()
    (r / "/var/tmp/standin").mkdir()
    (r / "/var/tmp/standin/systemctl").write_text(STANDIN)
    (r / "/var/tmp/standin/systemctl").chmod(0o755)
    return r


def upgrade_of(deb, where):
    """Return the package again with a higher version and a changed certificates.yaml."""
    tree = where / "upgrade"
    subprocess.run(["dpkg-deb", "--raw-extract", str(deb), str(tree)], check=True)
    control = tree / "DEBIAN" / "control"
    version = field(deb, "Version") + "+upgrade"
    control.write_text(re.sub(r"(?m)^Version: .*$", f"Version: {version}", control.read_text()))
    yaml = tree / ETC.lstrip("/") / "certificates.yaml"
    yaml.write_text(yaml.read_text() + "# upgraded\n")
    out = where / f"vastrel-agent_{version}.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(tree), str(out)], check=True,
                   capture_output=True)
    shutil.rmtree(tree)
    return out, version


def mode(path):
    st = os.lstat(path)
    return oct(st.st_mode & 0o7777), st.st_uid, st.st_gid


def test_install_upgrade_remove_purge(deb, root, capsys):
    version = field(deb, "Version")
    shutil.copy(deb, root / "/var/tmp/v1.deb")
    newer, newer_version = upgrade_of(deb, root / "/var/tmp")
    # The maintainer scripts talk to systemd only where it runs; here it seems to.
    (root / "/run/systemd/system").mkdir(parents=True)

    # Installation: files in place, the unit enabled but not started (no configuration yet).
    root.run("dpkg", "--install", "/var/tmp/v1.deb")
    assert root.status() == f"install ok installed {version}"
    assert mode(root / f"{BASE}/vastrel-agent") == ("0o755", 0, 0)
    assert os.readlink(root / f"{BASE}/config") == ETC
    assert mode(root / f"{ETC}/.env") == ("0o600", 0, 0)
    assert mode(root / f"{ETC}/certificates.yaml") == ("0o644", 0, 0)
    conffiles = root.run("dpkg-query", "-W", "-f=${Conffiles}", "vastrel-agent").stdout
    assert sorted(line.split()[0] for line in conffiles.strip().splitlines()) == [
        f"{ETC}/.env", f"{ETC}/certificates.yaml"]
    assert os.readlink(root / WANTS) == UNIT
    calls = root.systemctl_calls()
    assert "--system daemon-reload" in calls
    assert any(c.endswith("preset vastrel-agent.service") for c in calls), calls
    assert not [c for c in calls if re.search(r"\b(start|restart|try-restart|stop)\b", c)], calls

    # The shipped unit is the one the install word writes for the installed executable, and
    # systemd accepts it.
    root.run(f"{BASE}/vastrel-agent", "install",
             env={"PATH": f"/var/tmp/standin:{PATH}", "VASTREL_SYSTEMD_UNIT_DIR": "/var/tmp/units"})
    unit = (root / UNIT).read_text()
    assert (root / "/var/tmp/units/vastrel-agent.service").read_text() == unit
    assert f"\nExecStart={BASE}/vastrel-agent\n" in unit
    # A stop's SIGTERM reaches the agent alone, and what is left is killed only past the 60 s an
    # installation in progress has to finish: its config test and reload are not cut off.
    assert "\nKillMode=mixed\n" in unit
    stop_timeout = re.search(r"\nTimeoutStopSec=(\d+)s?\n", unit)
    assert stop_timeout and int(stop_timeout.group(1)) > 60, unit
    verify = root.run("systemd-analyze", "verify", UNIT)
    assert verify.stdout + verify.stderr == ""
    # Its protections, as systemd weighs them (9.6 without any).
    security = root.run("systemd-analyze", "security", "--offline=true", UNIT, ok=False)
    exposure = re.search(r"Overall exposure level for \S+: ([0-9.]+)", security.stdout)
    assert exposure, security.stdout + security.stderr
    with capsys.disabled():  # the figure is the point of the check: shown on a passing run too
        print(f"\nsystemd-analyze security: unit exposure {exposure.group(1)} (9.6 before its protections)")
    assert float(exposure.group(1)) < 9.6

    # The agent finds its configuration through config/, and openssl through the dependency.
    check = root.run(f"{BASE}/vastrel-agent", "check", ok=False)
    assert f"Environment file: {BASE}/config/.env\n" in check.stdout
    assert "openssl: /usr/bin/openssl\n" in check.stdout

    # The administrator configures the agent; the agent has made keys and logs.
    edited = "API_URL=http://127.0.0.1:9/api\nAPI_TOKEN=secret-token\n"
    (root / f"{ETC}/.env").write_text(edited)
    own = {"data/private/shop_21/new/private.key": "key\n", "logs/vastrel-agent.log": "line\n"}
    for rel, text in own.items():
        (root / f"{BASE}/{rel}").parent.mkdir(parents=True, exist_ok=True)
        (root / f"{BASE}/{rel}").write_text(text)

    # Upgrade: the edited .env stays as it is, the untouched certificates.yaml follows the
    # package, and the service is restarted only if it runs (try-restart), never stopped.
    root.run("dpkg", "--install", "/var/tmp/" + newer.name)
    assert root.status() == f"install ok installed {newer_version}"
    assert (root / f"{ETC}/.env").read_text() == edited
    assert mode(root / f"{ETC}/.env") == ("0o600", 0, 0)
    assert (root / f"{ETC}/certificates.yaml").read_text().endswith("# upgraded\n")
    assert not list((root / ETC).glob("*.dpkg-*"))
    assert os.readlink(root / WANTS) == UNIT
    calls = root.systemctl_calls()
    assert "try-restart vastrel-agent.service" in calls, calls
    assert not [c for c in calls if re.search(r"\b(start|restart|stop)\b", c.replace("try-restart", ""))], calls
    check = root.run(f"{BASE}/vastrel-agent", "check", ok=False)
    assert "API_URL: http://127.0.0.1:9/api\n" in check.stdout
    assert "secret-token" not in check.stdout + check.stderr

    # Removal stops the service and keeps the configuration, the data and the logs.
    root.run("dpkg", "--remove", "vastrel-agent")
    assert root.status() == f"deinstall ok config-files {newer_version}"
    assert "stop vastrel-agent.service" in root.systemctl_calls()
    assert not (root / f"{BASE}/vastrel-agent").exists()
    assert not (root / UNIT).exists()
    assert (root / f"{ETC}/.env").read_text() == edited
    for rel, text in own.items():
        assert (root / f"{BASE}/{rel}").read_text() == text

    # Purge deletes all of it, the unit's enablement included.
    root.run("dpkg", "--purge", "vastrel-agent")
    assert root.status() == ""
    for gone in (BASE, ETC, WANTS):
        assert not os.path.lexists(root / gone), gone

    # A configuration written before the package comes is kept (as the administrator asked)
    # and made root's alone.
    (root / ETC).mkdir()
    (root / f"{ETC}/.env").write_text(edited)
    (root / f"{ETC}/.env").chmod(0o644)
    root.run("dpkg", "--force-confold", "--install", "/var/tmp/v1.deb")
    assert (root / f"{ETC}/.env").read_text() == edited
    assert mode(root / f"{ETC}/.env") == ("0o600", 0, 0)
    root.run("dpkg", "--purge", "vastrel-agent")
    assert not os.path.lexists(root / ETC)

    # data/ as a link to the administrator's own folder, and a file of the administrator's in
    # the configuration folder: purge deletes the keys and the agent's files there and keeps
    # the folder, its other files and the administrator's file.
    root.run("dpkg", "--install", "/var/tmp/v1.deb")
    elsewhere = root / "/srv/agent-data"
    (elsewhere / "private/shop_21/new").mkdir(parents=True)
    (elsewhere / "private/shop_21/new/key.key").write_text("key\n")
    (elsewhere / "state.json").write_text("{}\n")
    (elsewhere / "notes.txt").write_text("mine\n")
    os.symlink("/srv/agent-data", root / f"{BASE}/data")
    (root / f"{ETC}/site-notes.txt").write_text("mine\n")
    root.run("dpkg", "--purge", "vastrel-agent")
    assert sorted(p.name for p in elsewhere.iterdir()) == ["notes.txt"]
    assert not os.path.lexists(root / BASE)
    assert sorted(p.name for p in (root / ETC).iterdir()) == ["site-notes.txt"]
    root.discard()
