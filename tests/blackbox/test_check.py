"""The "check" word: the configuration as start-up reads it, one line per problem, one
heartbeat, never the token, nothing written below data/."""
import contextlib
import os
import shutil
import subprocess

import pytest

TOKEN = "tok-check-never-shown-77"
GOOD_YAML = """certificates:
  - id: 7
    installations:
      - id: web
        type: iis
        config: {site: Default Web Site, hostname: www.example.com}
      - id: mail
        type: windows_exchange
  - id: 8
    key: ec384
    reuse_key: true
    installations:
      - id: split
        type: apache
        config: {cert_path: /tmp/c, chain_path: /tmp/ch, key_path: /tmp/k, reload: sleep 0}
      - id: joined
        type: apache
        config: {fullchain_path: /tmp/f, key_path: /tmp/jk, reload: "true"}
"""
APACHE = "certificates:\n  - id: 9\n    installations:\n      - id: a\n        type: apache\n        config: {%s}\n"


def run_check(agent, env_file, yaml_text, env=None):
    a = agent(env_file=env_file, yaml_text=yaml_text, env=env)
    code, out, err = a.run("check", timeout=60)
    assert TOKEN not in out + err
    assert not (a.home / "data").exists() and not (a.home / "logs").exists()
    return code, out, err


def test_a_usable_configuration(agent, devserver):
    server = devserver()
    code, out, err = run_check(agent, f"API_URL={server.url}\nAPI_TOKEN={TOKEN}\n", GOOD_YAML)
    assert (code, err) == (0, ""), err
    lines = out.splitlines()
    assert lines[0].startswith("Environment file: ") and lines[0].endswith(os.path.join("config", ".env"))
    assert lines[1:3] == [f"  API_URL: {server.url}", "  API_TOKEN: set"]
    assert lines[3].startswith("Installation configuration: ")
    assert lines[4:12] == [
        "  certificate 7",
        '    installation "web": type iis, keys: hostname, site',
        '    installation "mail": type windows_exchange, no keys',
        "  certificate 8",
        "    key: ec384, kept across renewals",
        '    installation "split": type apache, keys: cert_path, chain_path, key_path, reload',
        '    installation "joined": type apache, keys: fullchain_path, key_path, reload',
        "openssl: " + shutil.which("openssl"),
    ]
    assert lines[12:] == [f"Heartbeat: accepted by {server.url}", "The configuration is usable."]
    beats = server.requests("/heartbeat")
    assert len(beats) == 1 and dict(beats[0]["headers"])["X-VT-AGENT-TOKEN"] == TOKEN
    assert beats[0]["body"] == '{"version":"v1.2.2"}'


@pytest.mark.parametrize("yaml_text, problems", [
    ("certificates:\n  - id: 3\n    installations:\n      - {id: x, type: IIS, config: {site: s}}\n",
     ['certificate 3, installation "x" (IIS): unknown installer type "IIS" (did you mean "iis"?)']),
    ("certificates:\n  - id: 3\n    installations:\n      - {id: x, type: iis, config: {hostname: h}}\n",
     ['certificate 3, installation "x" (iis): missing "site"']),
    (APACHE % "cert_path: /c, chain_path: /ch, reload: 'true'",
     ['certificate 9, installation "a" (apache): missing "key_path"']),
    (APACHE % "fullchain_path: /f, key_path: /k",
     ['certificate 9, installation "a" (apache): missing "reload"']),
    (APACHE % "cert_path: /c, key_path: /k, reload: 'true'",
     ['certificate 9, installation "a" (apache): missing "chain_path" (needed without "fullchain_path")']),
    (APACHE % "reload: ''",
     ['certificate 9, installation "a" (apache): missing "key_path"',
      'certificate 9, installation "a" (apache): missing "reload"',
      'certificate 9, installation "a" (apache): missing "cert_path" (needed without "fullchain_path")',
      'certificate 9, installation "a" (apache): missing "chain_path" (needed without "fullchain_path")']),
    ("certificates:\n  - id: 3\n    key: ec265\n    reuse_key: yes\n    installations:\n"
     "      - {id: m, type: windows_exchange}\n",
     ['certificate 3: key "ec265" is not a key type (did you mean "ec256"?); expected rsa2048, rsa3072, rsa4096, '
      'ec256 or ec384',
      'certificate 3: reuse_key "yes" is neither true nor false']),
])
def test_installation_problems(agent, devserver, yaml_text, problems):
    server = devserver()
    code, out, err = run_check(agent, f"API_URL={server.url}\nAPI_TOKEN={TOKEN}\n", yaml_text)
    assert (code, err.splitlines()) == (1, problems)
    assert f"Heartbeat: accepted by {server.url}" in out


def test_environment_server_and_openssl_problems(agent, devserver, tmp_path):
    refusing = devserver({"scripted": {"POST /heartbeat": [{"status": 401, "reason": "Unauthorized"}]}})
    accepting = devserver()
    no_openssl = tmp_path / "no-openssl"
    no_openssl.mkdir()
    cases = [
        # A rejected file sets nothing; the variables it would have set are then missing too.
        (f"API_URL={refusing.url}\nAPI_TOKEN={TOKEN}\nBROKEN\n", None,
         ["Error loading .env file: line 3: unexpected character in key name", "API_URL is not set",
          "API_TOKEN is not set"]),
        (f"API_URL={refusing.url}\nAPI_TOKEN={TOKEN}\n", None,
         [f"Heartbeat to {refusing.url} failed: API error: 401 Unauthorized"]),
        (f"API_URL={accepting.url}\nAPI_TOKEN={TOKEN}\n", {"PATH": str(no_openssl)},
         ['openssl not found: exec: "openssl": executable file not found in $PATH']),
    ]
    for env_file, env, problems in cases:
        code, out, err = run_check(agent, env_file, "", env)
        assert (code, err.splitlines()) == (1, [NO_CERTIFICATES] + problems), env_file
        assert "  no certificates" in out.splitlines()


def test_a_process_variable_wins_and_a_bad_yaml_is_named(agent, devserver):
    server = devserver()
    a = agent(env_file=f"API_URL=http://127.0.0.1:9\nAPI_TOKEN={TOKEN}\n",
              yaml_text="certificates:\n  - id: abc\n", env={"API_URL": server.url})
    code, out, err = a.run("check", timeout=60)
    assert f"  API_URL: {server.url}" in out.splitlines()
    yaml_path = a.home / "config" / "certificates.yaml"
    assert (code, err) == (1, f"{yaml_path}: line 2: expected a whole number within 64 bits, found `abc`\n")


NO_CERTIFICATES = "warning: no certificates are configured: every installation task will fail"


@contextlib.contextmanager
def unwritable_folder(path):
    """A folder nobody may create files in: read-only for an ordinary user; for root, whom
    permission bits do not stop, a read-only tmpfs."""
    path.mkdir()
    if os.geteuid() != 0:
        path.chmod(0o555)
        yield path
        path.chmod(0o755)
        return
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", str(path)]).returncode != 0:
        pytest.skip("cannot mount a read-only tmpfs here")
    try:
        yield path
    finally:
        subprocess.run(["umount", str(path)], check=True)


def yaml_of(*installations, cert_id=5):
    """certificates.yaml with one certificate holding `installations` (YAML flow mappings)."""
    return f"certificates:\n  - id: {cert_id}\n    installations:\n" + "".join(f"      - {i}\n" for i in installations)


# Each configuration, with {d} for a writable folder and {ro} for an unwritable one ({why}: the
# system's reason), and what `check` says of it on standard error. A problem makes the exit
# status 1; a warning alone leaves it 0.
W = 'certificate 5, installation "w" (apache): '
APACHE_OK = "cert_path: {d}/c.pem, chain_path: {d}/ch.pem, key_path: {d}/k.pem, reload: sleep 0"
CASES = [
    # Keys the agent does not read, at each level, with the nearest known key when one is close.
    ("top-level typo", "certificate:\n  - id: 5\n", 1,
     [NO_CERTIFICATES, 'unknown top-level key "certificate", line 1 (did you mean "certificates"?)']),
    ("installations typo", "certificates:\n  - id: 5\n    instalations:\n      - {id: w, type: iis}\n", 1,
     ["warning: certificate 5 has no installations: its installation tasks install nothing",
      'certificate 5: unknown key "instalations", line 3 (did you mean "installations"?)']),
    ("installation typo", "certificates:\n  - id: 5\n    installation: []\n", 1,
     ["warning: certificate 5 has no installations: its installation tasks install nothing",
      'certificate 5: unknown key "installation", line 3 (did you mean "installations"?)']),
    ("key of an installation", yaml_of("{id: w, type: iis, site: s, config: {site: s}}"), 1,
     ['certificate 5, installation "w": unknown key "site", line 4 (it belongs under "config")']),
    ("verify_tls misspelt", yaml_of("{id: w, type: apache, config: {%s, verfiy_tls: 127.0.0.1:443}}" % APACHE_OK), 1,
     [W + 'unknown config key "verfiy_tls", line 4 (did you mean "verify_tls"?)']),
    ("config_test misspelt", yaml_of("{id: w, type: apache, config: {%s, config-test: apachectl -t}}" % APACHE_OK), 1,
     [W + 'unknown config key "config-test", line 4 (did you mean "config_test"?)']),
    ("a key of another type", yaml_of("{id: i, type: iis, config: {site: s, reload: r}}"), 1,
     ['certificate 5, installation "i" (iis): unknown config key "reload", line 4']),
    # Targets that cannot work.
    ("destination folder missing",
     yaml_of("{id: w, type: apache, config: {fullchain_path: {d}/no/such/f.pem, key_path: {d}/k.pem, reload: sleep 0}}"),
     1, [W + '"fullchain_path" {d}/no/such/f.pem: folder {d}/no/such does not exist']),
    ("destination folder unwritable",
     yaml_of("{id: w, type: apache, config: {fullchain_path: {d}/f.pem, key_path: {ro}/k.pem, reload: sleep 0}}"),
     1, [W + '"key_path" {ro}/k.pem: folder {ro} is not writable: {why}']),
    ("destination is a folder",
     yaml_of("{id: w, type: apache, config: {fullchain_path: {d}, key_path: {d}/k.pem, reload: sleep 0}}"),
     1, [W + '"fullchain_path" {d}: is a folder, not a file']),
    ("reload program not found",
     yaml_of("{id: w, type: apache, config: {fullchain_path: {d}/f.pem, key_path: {d}/k.pem, reload: apachctl graceful}}"),
     1, [W + '"reload" cannot start: exec: "apachctl": executable file not found in $PATH']),
    ("config_test path missing",
     yaml_of("{id: w, type: apache, config: {%s, config_test: /usr/sbin/no-such-ctl -t}}" % APACHE_OK),
     1, [W + '"config_test" cannot start: exec: "/usr/sbin/no-such-ctl": no such file or directory']),
    ("iis without a site", yaml_of("{id: i, type: iis, config: {site: ''}}"), 1,
     ['certificate 5, installation "i" (iis): missing "site"']),
    # What is in the file is what is on the screen.
    ("invisible character in a type", yaml_of('{id: w, type: "apache\\u200b", config: {cert_path: /c}}'), 1,
     ['certificate 5, installation "w" (apache\\u200b): unknown installer type "apache\\u200b" (did you mean "apache"?)']),
    ("invisible characters in an id and a path",
     yaml_of('{id: "w\\u2028", type: apache, config: {fullchain_path: "{d}/x\\u202e/f.pem", key_path: {d}/k.pem, '
             'reload: sleep 0}}'),
     1, ['warning: certificate 5, installation "w\\u2028" (apache): "fullchain_path" {d}/x\\u202e/f.pem holds an '
         'invisible character',
         'certificate 5, installation "w\\u2028" (apache): "fullchain_path" {d}/x\\u202e/f.pem: '
         'folder {d}/x\\u202e does not exist']),
    ("invisible character in a path that works",
     yaml_of('{id: w, type: apache, config: {fullchain_path: "{d}/f\\u200b.pem", key_path: {d}/k.pem, reload: sleep 0}}'),
     0, [W.replace("certificate", "warning: certificate", 1) + '"fullchain_path" {d}/f\\u200b.pem holds an invisible character']),
    # Entries that would not do what they seem to.
    ("certificate without an id", "certificates:\n  - installations:\n      - {id: i, type: iis, config: {site: s}}\n", 1,
     ['certificate entry 1, line 2: no "id": its installations belong to no certificate']),
    ("relative destination",
     yaml_of("{id: w, type: apache, config: {fullchain_path: {d}/f.pem, key_path: ../k.pem, reload: sleep 0}}"),
     1, [W + '"key_path" ../k.pem: a relative path, which a service resolves against its own working folder: '
         'write it from the root']),
    # The file itself.
    ("tab in the indentation", "certificates:\n  - id: 5\n\tinstallations: []\n", 1,
     ["{yaml}: line 3: illegal tab when looking for indentation (line 3 is indented with a tab: YAML indents "
      "with spaces only)"]),
    ("nesting too deep", "certificates: " + "[" * 3000 + "]" * 3000 + "\n", 1,
     ["{yaml}: line 1: nesting too deep: lists or mappings 500 levels inside each other, more than the YAML "
      "reader takes"]),
    ("larger than the limit", "#" + "x" * (4 << 20) + "\n", 1,
     ["read {yaml}: larger than 4 MiB, the most a configuration may hold"]),
    # A byte-order mark, as Windows editors write it, begins the environment file.
    ("byte-order mark in .env", yaml_of("{id: i, type: iis, config: {site: s}}"), 0, [], "\ufeff"),
    # Warnings only.
    ("empty file", "", 0, [NO_CERTIFICATES]),
    ("empty list", "certificates: []\n", 0, [NO_CERTIFICATES]),
    ("certificate without installations", "certificates:\n  - id: 5\n  - id: 6\n    installations: []\n", 0,
     ["warning: certificate 5 has no installations: its installation tasks install nothing",
      "warning: certificate 6 has no installations: its installation tasks install nothing"]),
    # Every key of every type, each usable here: nothing to say.
    ("every known key",
     yaml_of("{id: i, type: iis, config: {site: Default Web Site, hostname: www.example.com}}",
             "{id: x, type: windows_exchange}",
             "{id: w, type: apache, config: {cert_path: {d}/c.pem, chain_path: {d}/ch.pem, fullchain_path: {d}/f.pem, "
             "key_path: {d}/k.pem, reload: LANG=C sleep 0, config_test: /bin/sh -n /dev/null, verify_tls: 127.0.0.1:443}}",
             "{id: n, type: nginx, config: {fullchain_path: {d}/nf.pem, key_path: {d}/nk.pem, reload: sleep 0, "
             "config_test: sleep 0, verify_tls: 127.0.0.1:443}}",
             "{id: f, type: files, config: {cert_path: {d}/fc.pem, chain_path: {d}/fch.pem, fullchain_path: {d}/ff.pem, "
             "key_path: {d}/fk.pem, pfx_path: {d}/f.pfx, combined_path: {d}/h.pem, reload: sleep 0, "
             "config_test: sleep 0, verify_tls: 127.0.0.1:443}}"),
     0, []),
]


# A row may end with text that begins config/.env.
CASES = [c if len(c) == 5 else c + ("",) for c in CASES]


@pytest.mark.parametrize("name, yaml_text, status, lines, env_start", CASES, ids=[c[0] for c in CASES])
def test_what_check_finds(agent, devserver, tmp_path, name, yaml_text, status, lines, env_start):
    server = devserver()
    d = tmp_path / "dest"
    d.mkdir()
    yaml_path = tmp_path / "run0" / "agent" / "config" / "certificates.yaml"  # the first agent's, as conftest names it
    with unwritable_folder(tmp_path / "ro") as ro:
        why = "Read-only file system" if os.geteuid() == 0 else "Permission denied"
        fill = lambda t: t.replace("{d}", str(d)).replace("{ro}", str(ro)).replace("{why}", why).replace(
            "{yaml}", str(yaml_path))
        code, out, err = run_check(agent, f"{env_start}API_URL={server.url}\nAPI_TOKEN={TOKEN}\n", fill(yaml_text))
    assert (code, err.splitlines()) == (status, [fill(line) for line in lines])
    assert out.splitlines()[-1] == ("The configuration is usable." if status == 0 else f"Heartbeat: accepted by {server.url}")
    assert not any(d.iterdir()), "check wrote into a destination folder"


def test_start_up_warns_of_each_unknown_key_and_goes_on(agent, devserver):
    server = devserver()
    a = agent(env_file=f"API_URL={server.url}\nAPI_TOKEN={TOKEN}\n",
              yaml_text="certificate: []\n" + yaml_of("{id: w, type: apache, config: {verfiy_tls: x}}"))
    a.start()
    try:
        a.wait_for("No tasks available", timeout=30)
    finally:
        assert a.interrupt() == 0
    yaml_path = a.home / "config" / "certificates.yaml"
    warnings = [line for line in a.stderr().splitlines() if line.startswith("warning: ")]
    assert warnings == [
        f'warning: {yaml_path}: unknown top-level key "certificate", line 1 (did you mean "certificates"?); ignored',
        f'warning: {yaml_path}: certificate 5, installation "w" (apache): unknown config key "verfiy_tls", line 5 '
        '(did you mean "verify_tls"?); ignored',
    ]


def test_keystore_password_variables_and_command_time_outs(agent, devserver, tmp_path):
    server = devserver()
    keystore = tmp_path / "ks.p12"
    yaml_text = ("certificates:\n  - id: 5\n    installations:\n"
                 f"      - {{id: j1, type: files, config: {{pkcs12_path: {keystore}, pkcs12_password_env: NOT_SET_PW}}}}\n"
                 f"      - {{id: j2, type: files, config: {{pkcs12_path: {tmp_path / 'b.p12'}, pkcs12_password_env: KS_PW}}}}\n"
                 f"      - {{id: j3, type: files, config: {{pkcs12_path: {tmp_path / 'c.p12'}}}}}\n"
                 "      - {id: c1, type: command, config: {command: 'true', timeout: 5m}}\n"
                 "      - {id: c2, type: command, config: {command: 'true', timeout: '3600'}}\n")
    code, out, err = run_check(agent, f"API_URL={server.url}\nAPI_TOKEN={TOKEN}\nKS_PW=hunter2-secret\n", yaml_text)
    assert (code, err.splitlines()) == (1, [
        'certificate 5, installation "j1" (files): "pkcs12_password_env" names NOT_SET_PW, which neither config/.env '
        "nor the agent's environment sets",
        'certificate 5, installation "j3" (files): missing "pkcs12_password_env" (needed with "pkcs12_path")',
        'certificate 5, installation "c1" (command): "timeout" 5m is not a whole number of seconds from 1 to 3600',
    ]), err
    assert "hunter2-secret" not in out + err
