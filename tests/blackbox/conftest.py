"""Black-box fixtures: the built agent copied into a temporary directory with its config/,
started from another working directory against the development server on 127.0.0.1."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from harness import Agent, DevServer  # noqa: E402
from httpd import Httpd  # noqa: E402
from pki import CA  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line("markers", "serial: measures time or memory, so it runs alone, in the serial pass after "
                                       "the parallel one (ctest's blackbox-serial)")


AGENT = os.environ.get("VASTREL_AGENT") or str(Path(__file__).resolve().parents[2] / "build" / "dev" / "vastrel-agent")


@pytest.fixture
def devserver(tmp_path):
    servers = []

    def make(scenario=None, tls=None):
        s = DevServer(tmp_path / f"server{len(servers)}", scenario or {}, tls)
        servers.append(s)
        return s

    yield make
    for s in servers:
        s.stop()


@pytest.fixture
def agent(tmp_path):
    agents = []

    def make(env_file="", yaml_text="", env=None):
        a = Agent(tmp_path / f"run{len(agents)}", AGENT, env_file, yaml_text, env)
        agents.append(a)
        return a

    yield make
    for a in agents:
        a.kill()


@pytest.fixture
def ca(tmp_path):
    """A throwaway certificate authority."""
    return CA(tmp_path / "ca")


@pytest.fixture
def httpd(tmp_path):
    """Start real Apache httpd servers of the test's own, each serving `first_files`; all stop after the test."""
    servers = []

    def make(first_files, chain=True):
        h = Httpd(tmp_path / f"httpd{len(servers)}", chain=chain)
        servers.append(h)
        h.install(first_files)
        return h.start()

    yield make
    for h in servers:
        h.stop()


@pytest.fixture
def mounts():
    """Make small tmpfs mounts (root only; skipped where none can be made); each is unmounted at the end."""
    made = []

    def mount(path, size="64k"):
        path.mkdir(parents=True, exist_ok=True)
        run = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", str(path)],
                             capture_output=True, text=True)
        if run.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs here: {run.stderr.strip()}")
        made.append(path)
        return path

    yield mount
    for path in reversed(made):
        subprocess.run(["umount", "-l", str(path)], capture_output=True)
