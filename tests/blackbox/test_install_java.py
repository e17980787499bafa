"""A PKCS#12 keystore for a real Tomcat (Debian's, run by the test on 127.0.0.1 with its own
CATALINA_BASE): the `files` type's pkcs12_path, restarted by its reload and checked by
verify_tls; keytool reads the alias with the password, and the password is on no command line
(every /proc/*/cmdline read while openssl runs), in no report, log or `status`."""
import json
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from installs import record, yaml_text  # noqa: E402
from pki import serial_of  # noqa: E402
from tomcat import Tomcat  # noqa: E402

PASSWORD = "keystore 'pass' $word"


def test_a_java_keystore_goes_into_service_without_its_password_showing(agent, devserver, ca, tmp_path):
    server_files = ca.issue("www.example.test", 0xA01)
    tomcat = Tomcat(tmp_path / "tomcat", PASSWORD)
    # The first keystore, made as an administrator would; Tomcat serves it.
    old = ca.issue("www.example.test", 0xA00)
    (tmp_path / "old.key").write_text(old["privkey"])
    (tmp_path / "old.pem").write_text(old["fullchain"])
    subprocess.run(["openssl", "pkcs12", "-export", "-in", tmp_path / "old.pem", "-inkey", tmp_path / "old.key",
                    "-name", "tomcat", "-out", tomcat.keystore, "-passout", "env:PW"],
                   env={**os.environ, "PW": PASSWORD}, check=True)
    # An openssl first on the agent's PATH that reads every process's command line while it runs.
    bin_dir, cmdlines = tmp_path / "bin", tmp_path / "cmdlines"
    bin_dir.mkdir()
    (bin_dir / "openssl").write_text(
        "#!/bin/sh\n"
        f"for f in /proc/[0-9]*/cmdline; do tr '\\0' ' ' < \"$f\"; echo; done >> {cmdlines} 2>/dev/null\n"
        'exec /usr/bin/openssl "$@"\n')
    (bin_dir / "openssl").chmod(0o755)
    try:
        tomcat.start()
        assert serial_of(tomcat.served_pem()) == "0A00"
        yaml = yaml_text({61: [("tomcat", "files", {"pkcs12_path": str(tomcat.keystore),
                                                     "pkcs12_password_env": "TOMCAT_KEYSTORE_PASSWORD",
                                                     "reload": str(tomcat.restart),
                                                     "verify_tls": tomcat.address})]})
        server = devserver({"tasks": [{"id": 610, "certificate_id": 61, "task_type": "CERT_INSTALL"}],
                            "certificates": {"61": record(61, server_files)}})
        a = agent(yaml_text=yaml, env={"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}"})
        # The password comes from config/.env, quoted as the file's syntax wants.
        (a.home / "config" / ".env").write_text(
            f"API_URL={server.url}\nAPI_TOKEN=tok\nTOMCAT_KEYSTORE_PASSWORD=\"{PASSWORD.replace('$', chr(92) + '$')}\"\n")
        a.start()
        a.wait_for("No tasks available (20s)", timeout=180)
        reports = server.requests("/report")
        assert [json.loads(r["body"])["status"] for r in reports] == ["completed"], reports
        assert serial_of(tomcat.served_pem()) == "0A01"

        listed = subprocess.run(["keytool", "-list", "-keystore", tomcat.keystore, "-storetype", "PKCS12",
                                 "-storepass:env", "PW"], env={**os.environ, "PW": PASSWORD},
                                capture_output=True, text=True)
        assert listed.returncode == 0, listed.stdout + listed.stderr
        assert "tomcat," in listed.stdout and "PrivateKeyEntry" in listed.stdout, listed.stdout
        info = subprocess.run(["openssl", "pkcs12", "-in", tomcat.keystore, "-info", "-nokeys", "-passin", "env:PW"],
                              env={**os.environ, "PW": PASSWORD}, capture_output=True, text=True)
        assert info.returncode == 0, info.stderr
        assert "MAC: sha256" in info.stderr and "AES-256-CBC" in info.stderr
        assert info.stdout.count("BEGIN CERTIFICATE") == 2  # the full chain
        assert oct(tomcat.keystore.stat().st_mode & 0o777) == "0o600"

        # openssl ran, and its command line shows where the password is, never the password.
        seen = cmdlines.read_text()
        assert "pkcs12 -export" in seen and "-passout env:TOMCAT_KEYSTORE_PASSWORD" in seen, seen
        a.interrupt()
        ran = a.stdout() + a.stderr()
        _, status_out, status_err = a.run("status", "--json", timeout=120)
        everything = [seen, ran, status_out, status_err,
                      *[r["body"] for r in server.requests()],
                      *[p.read_text(errors="replace") for p in (a.home / "logs").glob("*")]]
        for text in everything:
            assert PASSWORD not in text and "pass' $word" not in text
        assert json.loads(status_out)["certificates"][0]["installations"][0]["last_result"] == "success"
    finally:
        tomcat.stop()
