"""The "check" word: the configuration as start-up reads it, one line per problem, one
heartbeat, never the token, nothing written below data/."""
import os
import shutil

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
    installations:
      - id: split
        type: apache
        config: {cert_path: /c, chain_path: /ch, key_path: /k, reload: apachectl graceful}
      - id: joined
        type: apache
        config: {fullchain_path: /f, key_path: /k, reload: "true"}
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
    assert lines[4:11] == [
        "  certificate 7",
        '    installation "web": type iis, keys: hostname, site',
        '    installation "mail": type windows_exchange, no keys',
        "  certificate 8",
        '    installation "split": type apache, keys: cert_path, chain_path, key_path, reload',
        '    installation "joined": type apache, keys: fullchain_path, key_path, reload',
        "openssl: " + shutil.which("openssl"),
    ]
    assert lines[11:] == [f"Heartbeat: accepted by {server.url}", "The configuration is usable."]
    beats = server.requests("/heartbeat")
    assert len(beats) == 1 and dict(beats[0]["headers"])["X-VT-AGENT-TOKEN"] == TOKEN
    assert beats[0]["body"] == '{"version":"v1.2.2"}'


@pytest.mark.parametrize("yaml_text, problems", [
    ("certificates:\n  - id: 3\n    installations:\n      - {id: x, type: IIS, config: {site: s}}\n",
     ['certificate 3, installation "x" (IIS): unknown installer type "IIS"']),
    ("certificates:\n  - id: 3\n    installations:\n      - {id: x, type: iis, config: {hostname: h}}\n",
     ['certificate 3, installation "x" (iis): missing "site"']),
    (APACHE % "cert_path: /c, chain_path: /ch, reload: r",
     ['certificate 9, installation "a" (apache): missing "key_path"']),
    (APACHE % "fullchain_path: /f, key_path: /k",
     ['certificate 9, installation "a" (apache): missing "reload"']),
    (APACHE % "cert_path: /c, key_path: /k, reload: r",
     ['certificate 9, installation "a" (apache): missing "chain_path" (needed without "fullchain_path")']),
    (APACHE % "reload: ''",
     ['certificate 9, installation "a" (apache): missing "key_path"',
      'certificate 9, installation "a" (apache): missing "reload"',
      'certificate 9, installation "a" (apache): missing "cert_path" (needed without "fullchain_path")',
      'certificate 9, installation "a" (apache): missing "chain_path" (needed without "fullchain_path")']),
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
        assert (code, err.splitlines()) == (1, problems), env_file
        assert "  no certificates" in out.splitlines()


def test_a_process_variable_wins_and_a_bad_yaml_is_named(agent, devserver):
    server = devserver()
    code, out, err = run_check(agent, f"API_URL=http://127.0.0.1:9\nAPI_TOKEN={TOKEN}\n",
                               "certificates:\n  - id: abc\n", env={"API_URL": server.url})
    assert f"  API_URL: {server.url}" in out.splitlines()
    assert code == 1 and len(err.splitlines()) == 1 and "abc" in err
