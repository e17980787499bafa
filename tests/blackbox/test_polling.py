"""The loop against the development server: request bytes, reports, console lines, rhythm."""
import json

import pytest

EXPECTED_GET_HEADERS = ["Host", "Content-Type", "X-VT-AGENT-TOKEN", "Accept"]


def header_map(req):
    return {k: v for k, v in req["headers"]}


@pytest.mark.serial
def test_poll_report_and_request_bytes(agent, devserver):
    server = devserver({"tasks": [
        {"id": 41, "certificate_id": 7, "task_type": "csr_update", "status": "new", "priority": 2},
        {},
        {"id": 43, "task_type": "<weird>&\n"},
    ]})
    env_file = (
        "# API_URL in the process environment wins over this one\n"
        "API_URL=http://127.0.0.1:1\n"
        "export API_TOKEN='tok-123'\n"
    )
    a = agent(env_file=env_file, env={"API_URL": server.url}).start()
    a.wait_for("No tasks available (20s)")
    assert a.interrupt() == 0
    assert a.lines() == [
        "\U0001f680 Vastrel Agent started",
        "*** TASK 41, TYPE: csr_update",
        "*** TASK 0, TYPE: ",
        "*** TASK 43, TYPE: <weird>&",
        "",
        "No tasks available (20s)",
        "\U0001f6d1 Vastrel Agent stopped",
    ]

    polls = server.requests("/get-task")
    assert len(polls) == 4
    for p in polls:
        assert p["request_line"] == "GET /get-task HTTP/1.1"
        assert [k for k, _ in p["headers"]] == EXPECTED_GET_HEADERS
        h = header_map(p)
        assert h["Content-Type"] == "application/json"
        assert h["Accept"] == "application/json"
        assert h["X-VT-AGENT-TOKEN"] == "tok-123"
        assert p["body"] == ""

    reports = server.requests("/report")
    assert [r["path"] for r in reports] == ["/task/41/report", "/task/0/report", "/task/43/report"]
    assert [r["body"] for r in reports] == [
        '{"status":"failed","report":{"error":"unsupported task type: csr_update"}}',
        '{"status":"failed","report":{"error":"unsupported task type: "}}',
        '{"status":"failed","report":{"error":"unsupported task type: \\u003cweird\\u003e\\u0026\\n"}}',
    ]
    for r in reports:
        h = header_map(r)
        assert sorted(h) == sorted(EXPECTED_GET_HEADERS + ["Content-Length"])
        assert int(h["Content-Length"]) == len(r["body"].encode())
    # No pause after a reported task: the next poll follows at once.
    assert polls[1]["time"] - reports[0]["time"] < 2


def test_empty_token_is_still_sent(agent, devserver):
    server = devserver()
    a = agent(env_file=f"API_URL={server.url}/\n").start()  # trailing slash: double slash in the path
    a.wait_for("No tasks available (20s)")
    a.interrupt()
    poll = server.requests("get-task")[0]
    assert poll["request_line"] == "GET //get-task HTTP/1.1"
    assert ["X-VT-AGENT-TOKEN", ""] in poll["headers"]


@pytest.mark.serial
def test_faults_keep_the_rhythm_and_heartbeat(agent, devserver):
    server = devserver({"scripted": {
        "GET /get-task": [{"status": 500}, {"body": "garbage"}, {"hang": True}, {"status": 204}],
        "POST /heartbeat": [{"status": 503}],
    }})
    a = agent(env_file=f"API_URL={server.url}\nAPI_TOKEN=t\n", env={"VASTREL_HTTP_STALL_SECONDS": "2"}).start()
    a.wait_for("Heartbeat sent successfully", timeout=75)
    a.wait_for("Error finding task: ", count=4, timeout=60)
    a.interrupt()
    lines = a.lines()
    url = f"{server.url}/get-task"
    finding = [l for l in lines if l.startswith("Error finding task: ")]
    assert finding[0] == "Error finding task: API error: 500 Internal Server Error"
    assert finding[1].startswith("Error finding task: json: ")
    assert finding[2].startswith(f'Error finding task: Get "{url}": nothing received for 2 s')
    assert finding[3] == "Error finding task: API error: 204 No Content"
    assert "Error sending heartbeat: API error: 503 Service Unavailable" in lines
    assert "\u2764\ufe0f Heartbeat sent successfully " in lines

    polls = [r["time"] for r in server.requests("/get-task")]
    gaps = [b - a for a, b in zip(polls, polls[1:])]
    # 10 s after the first failed poll, then doubling, from the second on within ±20 %.
    assert 9.5 < gaps[0] < 12
    assert 15.5 < gaps[1] < 25.5
    assert 33.5 < gaps[2] < 51                            # 2 s stall limit, then 40 s ±20 %
    beats = server.requests("/heartbeat")
    first = beats[0]
    assert first["body"] == '{"version":"v1.2.2"}'
    assert header_map(first)["Content-Length"] == "20"
    assert 29 < beats[1]["time"] - beats[0]["time"] < 31.5
    # The first beat comes 30 s after start, even while polls fail.
    assert 29 < beats[0]["time"] - a.started < 33
