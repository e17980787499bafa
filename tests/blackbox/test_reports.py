"""What reaches the server: the real reason of a failed installation, a program's own words,
a report of bounded size, reports the server did not take sent again (also after a restart),
a server's Retry-After honoured, and verify_tls naming the site it asks."""
import json
import os
import stat
import sys
import time
from email.utils import formatdate
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import installer_texts as t  # noqa: E402
from installs import record, yaml_text  # noqa: E402
from nginx import Nginx  # noqa: E402
from pki import CA  # noqa: E402

FAKES = Path(os.environ.get("VASTREL_FAKES") or Path(__file__).resolve().parents[2] / "build" / "dev" / "tests" / "fakes")
MISMATCH = "the server's private key does not match the certificate; no key for this certificate is stored"
UNSUPPORTED = {"id": 5, "certificate_id": 1, "task_type": "X"}
UNSUPPORTED_BODY = '{"status":"failed","report":{"error":"unsupported task type: X"}}'




def report_of(agent, devserver, certificates, yaml, env=None, prepare=None, timeout=90):
    server = devserver({"tasks": [{"id": 9, "certificate_id": int(next(iter(certificates))),
                                   "task_type": "CERT_INSTALL"}], "certificates": certificates})
    a = agent(env_file=f"API_URL={server.url}\nAPI_TOKEN=tok\n", yaml_text=yaml, env=env)
    if prepare:
        prepare(a)
    a.start()
    a.wait_for("No tasks available (20s)", timeout=timeout)
    a.interrupt()
    [body] = [r["body"] for r in server.requests("/report")]
    return a, body, json.loads(body)


def test_a_failed_installation_reports_its_real_reason(agent, devserver, tmp_path, mounts):
    ca = CA(tmp_path / "ca")
    good = ca.issue("www.example.test", 0x900)
    mismatched = dict(ca.issue("www.example.test", 0x901), privkey=good["privkey"])
    out = tmp_path / "out"
    out.mkdir()

    def full_disk(a):
        # data/certificates on a disk too small for the certificate files.
        mounts(a.home / "data" / "certificates", "8k")
        (a.home / "data" / "certificates" / "filler").write_bytes(b"x" * 8192)

    loud = "echo checking; for i in $(seq 1 400); do echo \"line $i of the test's complaints\"; done; exit 3"
    cases = [
        # (name, files, config, prepare, the installation's message after "files install failed: ")
        ("the server's key does not match and none is stored", mismatched,
         {"key_path": str(out / "k1.pem"), "cert_path": str(out / "c1.pem")}, None, MISMATCH),
        ("a PFX that needs that key", mismatched, {"pfx_path": str(out / "p1.pfx")}, None, "no PFX built: " + MISMATCH),
        ("a full disk under data/", good, {"cert_path": str(out / "c2.pem")}, full_disk, "write "),
        ("a config test that fails", good, {"cert_path": str(out / "c3.pem"), "config_test": "echo bad line 3 >&2; exit 1"},
         None, "files config test failed: exit status 1; the previous files were restored\nbad line 3"),
        ("a reload that prints a lot", good, {"cert_path": str(out / "c4.pem"), "reload": loud}, None,
         "files reload failed: exit status 3\n... "),
    ]
    for name, files, cfg, prepare, message in cases:
        a, _, report = report_of(agent, devserver, {"31": record(31, files)},
                                 yaml_text({31: [("site", "files", cfg)]}), prepare=prepare)
        [result] = report["report"]["installations_results"]
        assert result["message"].startswith("files install failed: " + message), (name, result["message"])
        assert "no such file" not in result["message"], name
        assert report["report"]["error"] == result["message"][len("files install failed: "):], name
        assert f"Installation error:  {report['report']['error'].splitlines()[0]}" in a.lines(), name
        if name == "a full disk under data/":
            assert "no space left on device" in result["message"], result["message"]
        if name == "a reload that prints a lot":
            # The last lines, at most 4 KiB, after a line that says how much was left out.
            lines = result["message"].split("\n")
            assert lines[1].endswith(" bytes left out ...") and lines[-1] == "line 400 of the test's complaints"
            assert lines[2].startswith("line ") and len("\n".join(lines[2:])) <= 4096
            assert all(lines[k + 1] == f"line {int(lines[k].split()[1]) + 1} of the test's complaints"
                       for k in range(2, len(lines) - 1))


def test_a_report_stays_under_256_kib_however_many_installations_fail(agent, devserver, tmp_path):
    big = "".join(f"PowerShell complaint {k:07d}\r\n" for k in range(40000))  # about 1.1 MB
    rules = t.host_rules("Default Web Site", "AB" * 20, "AB" * 20, "[]",
                         {"program": "powershell", "contains": "Import-PfxCertificate", "stdout": big, "exit": 1})
    (tmp_path / "rules.json").write_text(json.dumps(rules))
    env = {"PATH": f"{FAKES}:{os.environ.get('PATH', '/usr/bin:/bin')}",
           "VASTREL_FAKE_RULES": str(tmp_path / "rules.json"), "VASTREL_FAKE_LOG": str(tmp_path / "calls.jsonl")}
    installations = [(f"web{k}", "iis", {"site": "Default Web Site"}) for k in range(8)]
    _, body, report = report_of(agent, devserver, {"7": t.cert_record(7, "www.example.com")},
                                t.yaml_for(7, installations), env=env)
    assert len(body.encode()) < 256 * 1024
    messages = [r["message"] for r in report["report"]["installations_results"]]
    assert len(messages) == 8 and len(set(messages)) == 1  # each cut alike
    assert messages[0].startswith("IIS install failed: failed to import PFX: PowerShell complaint 0000000")
    assert " bytes left out ...\n" in messages[0] and messages[0].rstrip().endswith("complaint 0039999")
    assert len(messages[0]) > 16 * 1024  # the room is shared, not thrown away


def test_a_report_of_3000_failed_installations_stays_under_256_kib(agent, devserver, tmp_path):
    files = CA(tmp_path / "ca").issue("www.example.test", 0x930)
    installations = [(f"site-{k:04d}", "lighttpd", {}) for k in range(3000)]
    _, body, report = report_of(agent, devserver, {"33": record(33, files)}, yaml_text({33: installations}),
                                timeout=240)
    assert len(body.encode()) < 256 * 1024, len(body.encode())
    results = report["report"]["installations_results"]
    assert report["report"]["summary"]["total"] == 3000 and report["report"]["summary"]["failed"] == 3000
    # The first thousand whole, in order; the rest summed up in one last result.
    assert [r["id"] for r in results[:-1]] == [f"site-{k:04d}" for k in range(1000)]
    assert all(r["message"] == "Unknown installer type: lighttpd" for r in results[:-1])
    assert results[-1]["id"] == "" and results[-1]["type"] == ""
    assert results[-1]["message"] == "2000 more installation results left out of this report, 2000 of them failed"


def reporting(agent, devserver, script, env_extra=None):
    server = devserver({"tasks": [UNSUPPORTED], "scripted": {"POST /task/5/report": script}})
    a = agent(env_file=f"API_URL={server.url}\n", env=env_extra).start()
    return server, a


def test_a_report_not_taken_three_times_arrives_once(agent, devserver):
    server, a = reporting(agent, devserver, [{"status": 503}, {"status": 503}, {"status": 503}])
    a.wait_for("Report of task 5 sent", timeout=150)
    polls = a.stdout().count("No tasks available (20s)")
    a.wait_for("No tasks available (20s)", count=polls + 1, timeout=30)
    a.interrupt()
    sent = server.requests("/task/5/report")
    assert [r["body"] for r in sent] == [UNSUPPORTED_BODY] * 4  # three 503, then taken
    gaps = [b["time"] - a_["time"] for a_, b in zip(sent, sent[1:])]
    assert gaps[0] >= 10 and gaps[1] >= 20 and gaps[2] >= 40  # growing pauses (lower bounds)
    said = [x for x in a.lines() if "task 5" in x]
    assert said[0].startswith("Error reporting task 5: URL PETICION: ")
    assert said[0].split(" | ")[1].startswith("API error: 503 Service Unavailable; the report is kept and sent again")
    assert len([x for x in said if x.startswith("Error reporting task 5 again: ")]) == 2
    assert said[-1].startswith("Report of task 5 sent (kept since ")
    assert not list((a.home / "data" / "reports").iterdir())


def test_a_report_pending_at_stop_arrives_after_the_next_start(agent, devserver):
    server, a = reporting(agent, devserver, [{"status": 503}])
    a.wait_for("the report is kept and sent again")
    assert a.interrupt() == 0
    [kept] = list((a.home / "data" / "reports").iterdir())
    assert stat.S_IMODE(kept.stat().st_mode) == 0o600
    assert stat.S_IMODE(kept.parent.stat().st_mode) & 0o077 in (0, 0o055)  # no one else writes there
    a.start()
    a.wait_for("Report of task 5 sent", timeout=60)
    a.interrupt()
    assert [r["body"] for r in server.requests("/task/5/report")] == [UNSUPPORTED_BODY] * 2
    assert not kept.exists()


def test_a_refused_report_is_not_sent_again(agent, devserver):
    server, a = reporting(agent, devserver, [{"status": 400}])
    a.wait_for("No tasks available (20s)", count=2, timeout=45)
    a.interrupt()
    assert len(server.requests("/task/5/report")) == 1
    said = [x for x in a.lines() if x.startswith("Error reporting task 5: ")]
    assert said == [said[0]] and said[0].endswith(
        "API error: 400 Bad Request; the server refused the report, it is not sent again")
    assert not (a.home / "data" / "reports").exists() or not list((a.home / "data" / "reports").iterdir())


@pytest.mark.parametrize("retry_after, line", [
    ("3", False),  # shorter than the 10 s pause after a failed poll
    ("http-date", True),
])
def test_a_poll_answered_429_waits_for_retry_after(agent, devserver, retry_after, line):
    if retry_after == "http-date":
        until = int(time.time()) + 25
        retry_after = formatdate(until, usegmt=True)
    server = devserver({"scripted": {"GET /get-task": [{"status": 429, "headers": {"Retry-After": retry_after}}]}})
    a = agent(env_file=f"API_URL={server.url}\n").start()
    a.wait_for("No tasks available (20s)", timeout=60)
    a.interrupt()
    polls = server.requests("/get-task")
    # Not asked again before the time the server named (a lower bound, whatever the machine's pace).
    if line:
        assert polls[1]["time"] >= until
    else:
        assert polls[1]["time"] - polls[0]["time"] >= 3
    assert "Error finding task: API error: 429 Too Many Requests" in a.lines()
    paused = [x for x in a.lines() if x.startswith("The server asked for a pause (429): no poll before ")]
    assert len(paused) == (1 if line else 0)


def test_verify_tls_names_the_site_on_a_server_with_two_names(agent, devserver, tmp_path):
    ca = CA(tmp_path / "ca")
    n = Nginx(tmp_path / "nginx")
    other = ca.issue("other.test", 0xA00)
    (n.dir / "other.pem").write_text(other["fullchain"])
    (n.dir / "other.key").write_text(other["privkey"])
    # The site the agent installs answers to www.b.test; the default site on the same port is another.
    n.conf.write_text(n.conf.read_text().replace("    return 200 ok;", "    server_name www.b.test *.b.test;\n"
                                                 "    return 200 ok;"))
    (n.dir / "extra.conf").write_text(
        f"server {{ listen {n.address} ssl default_server; server_name other.test;\n"
        f"  ssl_certificate {n.dir / 'other.pem'}; ssl_certificate_key {n.dir / 'other.key'}; return 200 other; }}\n")
    n.install(ca.issue("www.b.test", 0xA01))
    try:
        n.start()
        cases = [
            # (name, common name, verify_tls_name, the report's error: "" or its start)
            ("the common name", "www.b.test", None, ""),
            ("the key for a wildcard", "*.b.test", "www.b.test", ""),
            ("no name for a wildcard", "*.b.test", None, "nginx did not serve the new certificate: "),
            ("the wrong name", "www.b.test", "other.test", "nginx did not serve the new certificate: "),
        ]
        for k, (name, cn, sni, error) in enumerate(cases):
            cfg = {"fullchain_path": str(n.fullchain), "key_path": str(n.key), "reload": n.reload,
                   "verify_tls": n.address}
            if sni:
                cfg["verify_tls_name"] = sni
            cid = 40 + k
            _, _, report = report_of(agent, devserver, {str(cid): record(cid, ca.issue(cn, 0xA10 + k), cn=cn)},
                                     yaml_text({cid: [("web", "nginx", cfg)]}))
            got = report["report"].get("error", "")
            if not error:
                assert got == "" and report["status"] == "completed", (name, got)
            else:
                assert got.startswith(error), (name, got)
                assert "served serial 0A00" in got, (name, got)  # the default site's certificate
                assert got.endswith("(no server name sent)" if sni is None else f"(server name sent: {sni})"), got
    finally:
        n.stop()


def test_a_kept_report_goes_before_a_newer_one(agent, devserver):
    server = devserver({"tasks": [dict(UNSUPPORTED, id=1), dict(UNSUPPORTED, id=2)],
                        "scripted": {"POST /task/1/report": [{"status": 503}]}})
    a = agent(env_file=f"API_URL={server.url}\n").start()
    a.wait_for("Report of task 2 sent", timeout=90)
    a.interrupt()
    assert [r["path"] for r in server.requests("/report")] == ["/task/1/report", "/task/1/report", "/task/2/report"]
    assert "Report of task 2 kept: it is sent after the reports kept before it" in a.lines()
    assert not list((a.home / "data" / "reports").iterdir())


def test_kept_reports_stay_within_their_bound_while_tasks_flow(agent, devserver):
    # The report endpoint fails while the server hands out tasks: one task again and again, and
    # more tasks than the reports kept at most (1000; lowered to 40 here, so that the test is short).
    cases = [
        # (name, the tasks' ids in turn, the tasks whose reports are left kept, reports dropped)
        ("one task again and again", [5] * 40, [5], 0),
        ("60 tasks", list(range(1, 61)), list(range(21, 61)), 20),
    ]
    for name, ids, left, dropped in cases:
        # Each report fails more often than it can be sent while the test runs.
        failures = ids.count(ids[0]) + 5
        server = devserver({"tasks": [dict(UNSUPPORTED, id=k) for k in ids],
                            "scripted": {f"POST /task/{k}/report": [{"status": 500}] * failures for k in set(ids)}})
        a = agent(env_file=f"API_URL={server.url}\n", env={"VASTREL_REPORTS_MAX": "40"}).start()
        a.wait_for("No tasks available (20s)", timeout=120)
        a.interrupt()
        kept = sorted((a.home / "data" / "reports").iterdir())
        assert [int(p.name.split("-", 1)[1].split(".")[0]) for p in kept] == left, name
        warnings = [x for x in a.stderr().splitlines() if "dropped unsent" in x]
        assert len(warnings) == dropped, name
        if dropped:
            assert warnings[0] == ("warning: kept report of task 1 dropped unsent: the server has not taken reports, "
                                   "and at most 40 reports and 64 MiB are kept"), warnings[0]


def test_agents_told_to_retry_after_come_back_spread_out(agent, devserver):
    # Ten agents, each told by its server to come back in 10 s: without a random part they would
    # return within the same few milliseconds.
    fleet = []
    for _ in range(10):
        server = devserver({"scripted": {"GET /get-task": [{"status": 503, "headers": {"Retry-After": "10"}}]}})
        fleet.append((server, agent(env_file=f"API_URL={server.url}\n")))
    for _, a in fleet:
        a.start()
    pauses = []
    for server, a in fleet:
        a.wait_for("No tasks available (20s)", timeout=60)
        a.interrupt()
        first, second = server.requests("/get-task")[:2]
        pauses.append(second["time"] - first["time"])
    assert min(pauses) >= 10, pauses  # never before the time asked for
    # Each adds up to 2 s at random: ten such are spread over more than 0.6 s but for a chance of 1 in 7000.
    assert max(pauses) - min(pauses) > 0.6, pauses
