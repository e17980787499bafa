"""Start-up: configuration failures, command words, stopping."""
import re
import signal

LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error loading \.env file\n$")


def test_env_file_failures_stop_startup(agent):
    for env_file in [None, "API_URL=x\nONLY_A_KEY\n", "\ufeff\ufeffAPI_URL=x\n", "A='unterminated\n"]:
        a = agent(env_file=env_file)
        code, out, err = a.run()
        assert code == 1, (env_file, out, err)
        assert LOG_LINE.match(err), repr(err)
        assert "Vastrel Agent started" not in out


def test_certificates_yaml_failures_stop_startup(agent):
    code, out, err = agent(yaml_text="certificates:\n  - id: abc\n").run()
    assert code == 1 and "abc" in err and "started" not in out

    a = agent(yaml_text=None)
    code, out, err = a.run()
    assert code == 1
    assert str(a.home / "config" / "certificates.yaml") in err


def test_command_words(agent):
    # The service words themselves: test_systemd.py.
    a = agent()
    for word in ["Install", "Check", "run"]:
        assert a.run(word) == (1, "", f"\u26a0\ufe0f Unsupported command: {word}\n"
                                      "run with no argument, or one of: install, uninstall, start, stop, check, "
                                      "status, help, version\n")


def test_interrupt_and_terminate_stop_cleanly(agent, devserver):
    server = devserver()
    for sig in (signal.SIGINT, signal.SIGTERM):
        a = agent(env_file=f"API_URL={server.url}\n").start()
        a.wait_for("No tasks available (20s)")
        assert a.interrupt(sig) == 0
        assert a.lines() == ["\U0001f680 Vastrel Agent started", "No tasks available (20s)",
                             "\U0001f6d1 Vastrel Agent stopped"]
        assert a.stderr() == ""


def test_writes_a_kill_cut_off_leave_nothing_after_the_next_start(agent, devserver):
    # What a kill during an atomic write below data/ leaves: the temporary file beside the whole
    # one. A process that is gone left these; a running one (pid 1) may still be writing its own.
    server = devserver()
    a = agent(env_file=f"API_URL={server.url}\n")
    data = a.home / "data"
    gone = [data / ".state.json.999999999-0.tmp", data / "journal" / ".8-1.journal.999999999-3.tmp",
            data / "reports" / ".20261217-7.report.999999999-1.tmp",
            data / "certificates" / "example.com_1" / "cert" / ".cert.pem.999999999-2.tmp"]
    kept = data / "journal" / ".9-1.journal.1-0.tmp"
    for path in gone + [kept]:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("part")
    a.start()
    a.wait_for("No tasks available (20s)")
    assert a.interrupt() == 0
    assert [p for p in gone if p.exists()] == []
    assert kept.exists()
    assert a.lines() == ["\U0001f680 Vastrel Agent started", "No tasks available (20s)",
                         "\U0001f6d1 Vastrel Agent stopped"]
