"""Service mode on Linux (INVOCATION_ID set, as systemd starts every service): every console
line also goes, time-stamped, to logs/vastrel-agent.log, rotated by size; the failed tasks are
named there; no secret reaches it. Interactive mode writes no log file."""
import json
import re
import signal
import subprocess

STAMP = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) (.*)$")
SERVICE = {"INVOCATION_ID": "0123456789abcdef0123456789abcdef"}
TOKEN = "tok-never-logged-5f3a"
CERT = "-----BEGIN CERTIFICATE-----\nQ0VSVA==\n-----END CERTIFICATE-----\n"


def log_texts(path):
    """Return the texts of the log file's lines, checking each line's time stamp."""
    texts = []
    for line in path.read_text(encoding="utf-8").splitlines():
        m = STAMP.match(line)
        assert m, repr(line)
        texts.append(m.group(2))
    return texts


def key_body_beyond_preview(pem):
    """Return the pieces of a PEM text that the certificate display never shows: all of it
    after its first 40 bytes, as whole base64 lines (the first one cut at byte 40)."""
    lines = pem.splitlines()
    return [lines[1][40 - len(lines[0]) - 1:]] + lines[2:-1]


def test_service_mode_logs_every_line_and_each_failed_task(agent, devserver):
    server_key = subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
                                capture_output=True, text=True, check=True).stdout
    record = {"id": 12, "status": "active", "common_name": "host.example.com",
              "cert_expiry_date_timestamp": "2027-01-01", "cert_expiry_days": 30,
              "files": {"cert": CERT, "chain": CERT, "fullchain": CERT + CERT, "privkey": server_key}}
    server = devserver({"tasks": [{"id": 70, "certificate_id": 12, "task_type": "CSR_UPDATE"},
                                  {"id": 71, "certificate_id": 12, "task_type": "CERT_INSTALL"},
                                  {"id": 72, "certificate_id": 12, "task_type": "NOPE"}],
                        "certificates": {"12": record}})
    a = agent(env_file=f"API_URL={server.url}\nAPI_TOKEN={TOKEN}\nORG=Acme\n", env=SERVICE).start()
    a.wait_for("No tasks available (20s)", timeout=60)
    assert a.interrupt(signal.SIGTERM) == 0

    texts = log_texts(a.home / "logs" / "vastrel-agent.log")
    failed = ["Task 71 (CERT_INSTALL) failed: certificate configuration not found (cert ID = 12)",
              "Task 72 (NOPE) failed: unsupported task type: NOPE"]
    # Everything the console showed, in the same order, and beside it the failed tasks.
    assert [t for t in texts if t not in failed] == a.lines()
    assert texts[0] == "\U0001f680 Vastrel Agent started"
    assert texts[-1] == "\U0001f6d1 Vastrel Agent stopped"
    assert texts.index("*** TASK 71, TYPE: CERT_INSTALL") < texts.index(failed[0]) < \
        texts.index("*** TASK 72, TYPE: NOPE") < texts.index(failed[1])
    assert "Installation error:  certificate configuration not found (cert ID = 12)" in texts

    # The token, the key made here and the CSR never reach the log; of the key the server sent,
    # only the display's 40-byte preview (its PEM header and the fixed start of its encoding).
    log = (a.home / "logs" / "vastrel-agent.log").read_text()
    csr = json.loads(server.requests("/csr")[0]["body"])["csr"]
    made_key = next((a.home / "data" / "private").glob("*/new/key.key")).read_text()
    header, start = server_key[:40].split("\n")
    assert texts[texts.index("  PrivateKey:   " + header) + 1] == start + "..."
    for secret in [TOKEN, "CERTIFICATE REQUEST", *csr.splitlines()[1:-1], *made_key.splitlines()[1:-1],
                   *key_body_beyond_preview(server_key)]:
        assert secret not in log, secret


def test_rotation_keeps_five_old_files_and_the_newest_line_live(agent, devserver):
    tasks = [{"id": i, "certificate_id": 1, "task_type": "NOPE"} for i in range(1, 61)]
    server = devserver({"tasks": tasks})
    a = agent(env_file=f"API_URL={server.url}\n", env={**SERVICE, "VASTREL_LOG_MAX_BYTES": "500"}).start()
    a.wait_for("No tasks available (20s)", timeout=60)
    logs = a.home / "logs"
    assert log_texts(logs / "vastrel-agent.log")[-1] == "No tasks available (20s)"
    assert a.interrupt(signal.SIGTERM) == 0

    assert sorted(p.name for p in logs.iterdir()) == ["vastrel-agent.log"] + [f"vastrel-agent.log.{n}"
                                                                             for n in range(1, 6)]
    kept = []
    for name in [f"vastrel-agent.log.{n}" for n in range(5, 0, -1)] + ["vastrel-agent.log"]:
        assert 0 < (logs / name).stat().st_size <= 500, name
        kept += log_texts(logs / name)
    assert kept[-1] == "\U0001f6d1 Vastrel Agent stopped"
    # Oldest to newest, the six files hold the last lines written without a gap.
    numbers = [int(m.group(1)) for t in kept if (m := re.match(r"^\*\*\* TASK (\d+),", t))]
    assert numbers == list(range(numbers[0], 61)) and numbers[0] > 1
    start = kept.index(f"*** TASK {numbers[0]}, TYPE: NOPE")
    for n, text in zip(range(numbers[0], 61), kept[start::2]):
        assert text == f"*** TASK {n}, TYPE: NOPE"


def test_interactive_mode_writes_no_log_file(agent, devserver):
    server = devserver()
    a = agent(env_file=f"API_URL={server.url}\n").start()
    a.wait_for("No tasks available (20s)")
    assert a.interrupt() == 0
    assert not (a.home / "logs").exists()


def test_service_mode_runs_on_without_its_log_file(agent, devserver):
    server = devserver()
    a = agent(env_file=f"API_URL={server.url}\n", env=SERVICE)
    (a.home / "logs").write_text("a file where the directory should be")
    a.start()
    a.wait_for("No tasks available (20s)")
    assert a.interrupt(signal.SIGTERM) == 0
    assert a.stderr().startswith("Error opening log file: ")
    assert a.lines()[-1] == "\U0001f6d1 Vastrel Agent stopped"


def test_start_up_failure_in_service_mode_is_logged(agent):
    a = agent(env_file="NOT A LINE\n", env=SERVICE)
    code, out, err = a.run()
    assert code == 1
    assert log_texts(a.home / "logs" / "vastrel-agent.log") == ["Error loading .env file"]
