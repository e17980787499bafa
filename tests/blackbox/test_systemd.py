"""The Linux service words against a systemctl stand-in on PATH: the unit file, the
systemctl calls of every word in order, and the texts and exit statuses of the failures."""
import json
import os
import shutil
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from harness import SOURCE, Agent  # noqa: E402
from conftest import AGENT  # noqa: E402

UNIT = "vastrel-agent.service"


class Systemd:
    """A stand-in systemctl first on PATH, a unit directory of the test's own."""

    def __init__(self, root):
        self.home = root / "systemctl"
        self.bin = root / "bin"
        self.units = root / "units"
        for d in (self.home, self.bin, self.units):
            d.mkdir(parents=True)
        shutil.copy(SOURCE / "tests" / "support" / "systemctl_standin.py", self.bin / "systemctl")
        self.set()
        self.env = {"PATH": f"{self.bin}:/usr/bin:/bin", "SYSTEMCTL_STANDIN": str(self.home),
                    "VASTREL_SYSTEMD_UNIT_DIR": str(self.units)}

    def set(self, **state):
        (self.home / "state.json").write_text(json.dumps(state))

    def calls(self):
        """Return the calls since the last look, and forget them."""
        log = self.home / "calls.jsonl"
        if not log.exists():
            return []
        calls = [json.loads(line) for line in log.read_text().splitlines()]
        log.unlink()
        return calls

    @property
    def unit(self):
        return self.units / UNIT


@pytest.fixture
def systemd(tmp_path):
    return Systemd(tmp_path / "systemd")


def unit_text(exec_start):
    return ("[Unit]\n"
            "Description=Vastrel Agent - Certificate management agent\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            f"ExecStart={exec_start}\n"
            "Restart=on-failure\n"
            "KillMode=mixed\n"
            "TimeoutStopSec=90\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectClock=yes\n"
            "ProtectHostname=yes\n"
            "RestrictRealtime=yes\n"
            "LockPersonality=yes\n"
            "SystemCallArchitectures=native\n"
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
            "CapabilityBoundingSet=~CAP_SYS_MODULE CAP_SYS_RAWIO CAP_SYS_BOOT CAP_SYS_TIME CAP_MKNOD CAP_MAC_ADMIN "
            "CAP_MAC_OVERRIDE CAP_AUDIT_CONTROL CAP_AUDIT_READ CAP_SYSLOG CAP_WAKE_ALARM CAP_BLOCK_SUSPEND "
            "CAP_SYS_PACCT CAP_SYS_TTY_CONFIG\n"
            "SystemCallFilter=~@clock @cpu-emulation @debug @module @obsolete @raw-io @reboot @swap\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n")


PROBE = ["is-system-running"]


def test_every_word_against_systemctl(agent, systemd):
    a = agent(env=systemd.env)
    assert a.run("install") == (0, "", "")
    assert systemd.unit.read_text() == unit_text(str(a.exe))
    assert systemd.unit.stat().st_mode & 0o777 == 0o644
    assert systemd.calls() == [PROBE, ["daemon-reload"], ["enable", UNIT]]

    assert a.run("install", "extra") == (1, "", "service vastrel-agent already exists\n")
    assert systemd.calls() == [PROBE]

    assert a.run("start") == (0, "", "")
    assert systemd.calls() == [PROBE, ["start", UNIT]]

    systemd.set(active="active")
    assert a.run("stop") == (0, "", "")
    assert systemd.calls() == [PROBE, ["is-active", UNIT], ["stop", UNIT]]
    systemd.set(active="inactive")
    assert a.run("stop") == (1, "", "service vastrel-agent is not running\n")
    assert systemd.calls() == [PROBE, ["is-active", UNIT]]

    assert a.run("uninstall") == (0, "", "")
    assert not systemd.unit.exists()
    assert systemd.calls() == [PROBE, ["disable", UNIT], ["daemon-reload"]]
    assert a.run("uninstall") == (1, "", "service vastrel-agent is not installed\n")
    assert systemd.calls() == [PROBE]


def test_words_fail_where_systemd_does_not_run(agent, systemd, tmp_path):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    cases = [
        ({}, {"system": "offline"}, 'systemctl is-system-running: "offline"'),
        ({}, {"system": "unknown"}, 'systemctl is-system-running: "unknown"'),
        ({"PATH": str(empty)}, {}, 'exec: "systemctl": executable file not found in $PATH'),
    ]
    for env, state, why in cases:
        systemd.set(**state)
        a = agent(env={**systemd.env, **env})
        for word in ["install", "uninstall", "start", "stop"]:
            code, out, err = a.run(word)
            assert (code, out) == (1, ""), (word, state)
            assert err == (f'service command "{word}" needs systemd, which is not running here ({why}); '
                           "run the agent in the foreground instead\n")
        assert not systemd.unit.exists()
        assert all(call == PROBE for call in systemd.calls())


def test_a_degraded_system_still_runs_services(agent, systemd):
    systemd.set(system="degraded")
    assert agent(env=systemd.env).run("install") == (0, "", "")
    assert systemd.unit.exists()


def test_failing_systemctl_steps(agent, systemd):
    a = agent(env=systemd.env)
    # A unit that cannot be enabled is taken away again, so that the next install can succeed.
    systemd.set(fail={"enable": "Failed to enable unit: Access denied"})
    assert a.run("install") == (1, "", "Failed to enable unit: Access denied\n")
    assert not systemd.unit.exists()
    assert systemd.calls() == [PROBE, ["daemon-reload"], ["enable", UNIT], ["daemon-reload"]]

    systemd.set(fail={"start": "Failed to start vastrel-agent.service: Unit vastrel-agent.service not found."})
    assert a.run("start") == (1, "", "Failed to start vastrel-agent.service: Unit vastrel-agent.service "
                                     "not found.\n")

    systemd.set(active="active", fail={"stop": "Failed to stop vastrel-agent.service: Access denied"})
    assert a.run("stop") == (1, "", "Failed to stop vastrel-agent.service: Access denied\n")


def test_exec_start_quotes_an_unusual_path(tmp_path, systemd):
    a = Agent(tmp_path / "odd dir 100%$HOME", AGENT, "", "", {**systemd.env, "ASAN_OPTIONS": "detect_leaks=0"})
    assert a.run("install") == (0, "", "")
    quoted = '"' + str(a.exe).replace("%", "%%").replace("$", "$$") + '"'
    assert systemd.unit.read_text() == unit_text(quoted)
