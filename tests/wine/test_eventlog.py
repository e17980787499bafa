"""The Windows service's own records under Wine: the events it writes (start, each failed
task, stop, start-up errors) and its log file below the executable.

Wine keeps no event log to read back (ReadEventLogW and wevtutil find nothing); its
ReportEventW reports every event on the "eventlog" debug channel instead, with the event's
type as the message class. scripts/test-windows.sh starts Wine's service manager with that
channel on and its error stream in VASTREL_WINE_EVENTS, so the events of every service land
there, written by the real ReportEventW call."""
import os
import re
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_service import command, make_agent  # noqa: E402
from harness import DevServer, wait_until  # noqa: E402

EVENTS = os.environ.get("VASTREL_WINE_EVENTS")
EVENT = re.compile(r'^[0-9a-f]+:(trace|err|warn):eventlog:ReportEventW L"(.*)"$')
KIND = {"trace": "information", "err": "error", "warn": "warning"}

pytestmark = pytest.mark.skipif(not EVENTS, reason="needs the event channel that scripts/test-windows.sh sets up")


def unescape(text):
    """Undo Wine's debug quoting of a UTF-16 string."""
    text = re.sub(r"\\([0-9a-f]{4})", lambda m: chr(int(m.group(1), 16)), text)
    text = text.replace('\\"', '"').replace("\\n", "\n").replace("\\r", "\r").replace("\\t", "\t")
    text = text.replace("\\\\", "\\")
    return text.encode("utf-16", "surrogatepass").decode("utf-16")


def events_after(offset):
    with open(EVENTS, "rb") as f:
        f.seek(offset)
        lines = f.read().decode("utf-8", "replace").splitlines()
    return [(KIND[m.group(1)], unescape(m.group(2))) for m in map(EVENT.match, lines) if m]


def test_service_writes_start_failed_task_and_stop_to_the_event_log(tmp_path):
    s = DevServer(tmp_path / "tasks", {"tasks": [{"id": 5, "certificate_id": 1, "task_type": "NOPE"}]})
    a = make_agent(tmp_path, "svc", f"API_URL={s.url}\nAPI_TOKEN=event-token\n")
    offset = os.path.getsize(EVENTS)
    try:
        assert command(a, "install") == (0, "", "")
        assert command(a, "start") == (0, "", "")
        wait_until(lambda: s.requests("/task/5/report") and len(s.requests("/get-task")) >= 2, 60,
                   "the failed task's report and the next poll")
        assert command(a, "stop") == (0, "", "")
        wait_until(lambda: ("information", "Vastrel Agent stopped") in events_after(offset), 30, "the stop event")
    finally:
        a.run("stop", timeout=120)
        a.run("uninstall", timeout=120)
        s.stop()

    assert events_after(offset) == [
        ("information", "Vastrel Agent started"),
        ("error", "Task 5 (NOPE) failed: unsupported task type: NOPE"),
        ("information", "Vastrel Agent stopped"),
    ]
    # The service's log file holds what its console would have shown, and the failed task.
    log = (a.home / "logs" / "vastrel-agent.log").read_text(encoding="utf-8").splitlines()
    texts = [re.sub(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ", "", line) for line in log]
    assert texts[:3] == ["\U0001f680 Vastrel Agent started", "*** TASK 5, TYPE: NOPE",
                         "Task 5 (NOPE) failed: unsupported task type: NOPE"]
    assert texts[-1] == "\U0001f6d1 Vastrel Agent stopped"
    assert all(text != line for text, line in zip(texts, log)), "every line carries a time stamp"
    assert "event-token" not in "\n".join(log)


def test_start_up_failure_of_the_service_is_an_error_event(tmp_path):
    a = make_agent(tmp_path, "broken", "NOT A LINE\n")
    offset = os.path.getsize(EVENTS)
    try:
        assert command(a, "install") == (0, "", "")
        assert command(a, "start") == (0, "", "")
        wait_until(lambda: events_after(offset), 60, "an event from the failing service")
    finally:
        a.run("stop", timeout=120)
        a.run("uninstall", timeout=120)
    assert events_after(offset) == [("error", "Error loading .env file")]
