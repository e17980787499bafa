"""For the installer tests: the PowerShell command texts of the IIS and Exchange installers,
written out line by line as they must reach the program; the task's certificate record and
configuration; the stand-ins' rules for a healthy host, and their records."""
import functools
import json
import subprocess
import tempfile
from pathlib import Path

T = "\t"
MODULE = "Import-Module WebAdministration -ErrorAction Stop"
SETUP_KEY = r"'HKLM:\SOFTWARE\Microsoft\ExchangeServer\v15\Setup'"


def lines(*texts):
    return "\n".join(texts)


def literal(value):
    """A value as it must appear between double quotes: a backtick before $, `, " and the
    typographic double quotes."""
    return "".join("`" + ch if ch in "$`\"\u201c\u201d\u201e" else ch for ch in value)


# IIS
def iis_probe():
    return MODULE


def iis_site_probe(site):
    return lines("", T * 3 + MODULE, T * 3 + f'(Get-Website -Name "{literal(site)}").Name', T * 2)


def iis_import(path):
    return (f'$cert = Import-PfxCertificate -FilePath "{literal(path)}" -CertStoreLocation "Cert:\\LocalMachine\\My"; '
            "Write-Output $cert.Thumbprint")


def iis_bindings_query(site):
    return lines("", T * 2 + MODULE, T * 2 + f'Get-WebBinding -Name "{literal(site)}" -Protocol https | ConvertTo-Json',
                 T)


def iis_assignment(site, port, host, thumbprint):
    return lines("",
                 T * 2 + MODULE,
                 "",
                 T * 2 + f'$binding = Get-WebBinding -Name "{literal(site)}" -Protocol https |',
                 T * 3 + "Where-Object {",
                 T * 4 + f'$_.bindingInformation -like "*:{literal(port)}:{literal(host)}"',
                 T * 3 + "}",
                 "",
                 T * 2 + "if ($null -eq $binding) {",
                 T * 3 + 'throw "HTTPS binding not found"',
                 T * 2 + "}",
                 "",
                 T * 2 + "$binding.AddSslCertificate(",
                 T * 3 + f'"{literal(thumbprint)}",',
                 T * 3 + '"MY"',
                 T * 2 + ")",
                 T)


def iis_every_site_bindings():
    return lines("",
                 T * 2 + MODULE,
                 T * 2 + "$found = @(Get-Website | ForEach-Object {",
                 T * 3 + "$site = $_.Name",
                 T * 3 + '$_.bindings.Collection | Where-Object { $_.protocol -eq "https" } | ForEach-Object {',
                 T * 4 + "[pscustomobject]@{ site = $site; bindingInformation = $_.bindingInformation; "
                 "certificateHash = $_.certificateHash }",
                 T * 3 + "}",
                 T * 2 + "})",
                 T * 2 + "ConvertTo-Json -InputObject $found -Compress",
                 T)


def iis_removal(thumbprint):
    return lines("",
                 T * 2 + f'$path = "Cert:\\LocalMachine\\My\\{literal(thumbprint)}"',
                 T * 2 + "if (Test-Path -LiteralPath $path) {",
                 T * 3 + "Remove-Item -LiteralPath $path -DeleteKey -ErrorAction Stop",
                 T * 3 + 'Write-Output "removed"',
                 T * 2 + "} else {",
                 T * 3 + 'Write-Output "absent"',
                 T * 2 + "}",
                 T)


# Exchange
PREAMBLE = lines("",
                 " " * 8 + f"$exscripts = (Get-ItemProperty {SETUP_KEY}).MsiInstallPath",
                 " " * 8 + '. "$exscripts\\bin\\RemoteExchange.ps1" ',
                 " " * 8 + "Connect-ExchangeServer -Auto ",
                 " " * 4)


def exchange_probe():
    return f"(Get-ItemProperty {SETUP_KEY}).MsiInstallPath"


def exchange_import(path):
    return lines("", T * 2 + PREAMBLE, "",
                 T * 2 + "$cert = Import-ExchangeCertificate -FileData ([Byte[]]$(Get-Content "
                 f'"{literal(path)}" -Encoding Byte -ReadCount 0))',
                 T * 2 + "Write-Output $cert.Thumbprint")


def exchange_enable(thumbprint):
    return lines("", T * 2 + PREAMBLE, "",
                 T * 2 + f'Enable-ExchangeCertificate -Thumbprint "{literal(thumbprint)}" -Services IIS,SMTP,POP,IMAP -Force',
                 T * 2)


def exchange_rebinding(thumbprint):
    out = ["", T * 2 + "Import-Module WebAdministration"]
    for endpoint in ("0.0.0.0!443", "127.0.0.1!443", "0.0.0.0!444"):
        out += ["",
                T * 2 + f"Remove-Item IIS:\\SslBindings\\{endpoint} -Force -ErrorAction SilentlyContinue",
                T * 2 + f'Get-Item "cert:\\LocalMachine\\My\\{literal(thumbprint)}" | New-Item IIS:\\SslBindings\\{endpoint}']
    out.append(T * 2)
    return lines(*out)


def recorded_calls(log_path):
    """The stand-ins' records, one dict per call, in call order."""
    path = Path(log_path)
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


@functools.lru_cache(maxsize=None)
def sample_pfx():
    """A PFX as a server sends one in a JSON string: Base64 text of a PKCS#12 bundle with the empty
    password, of a throwaway self-signed certificate (made once per test run)."""
    with tempfile.TemporaryDirectory() as d:
        run = functools.partial(subprocess.run, check=True, capture_output=True, cwd=d)
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", "k.pem", "-out", "c.pem", "-subj", "/CN=pfx.example.test", "-days", "2"])
        run(["openssl", "pkcs12", "-export", "-in", "c.pem", "-inkey", "k.pem", "-out", "b.pfx", "-passout", "pass:"])
        return run(["openssl", "base64", "-in", "b.pfx"], text=True).stdout


def cert_record(cid, cn):
    return {"id": cid, "status": "active", "common_name": cn, "cert_expiry_date_timestamp": "2027-01-01",
            "cert_expiry_days": 90,
            "files": {"cert": "CERT\n", "chain": "CHAIN\n", "fullchain": "FULL\n", "certpfx": sample_pfx()}}


def yaml_for(cid, installations):
    """certificates.yaml for certificate `cid` with (id, type, config) installations."""
    out = [f"certificates:\n  - id: {cid}\n    installations:\n"]
    for iid, kind, config in installations:
        out.append(f"      - id: {iid}\n        type: {kind}\n        config: {json.dumps(config)}\n")
    return "".join(out)


def host_rules(site, iis_thumbprint, exchange_thumbprint, bindings, *extra):
    """The stand-ins' answers on a healthy IIS and Exchange host; `extra` rules come first and win."""
    return [*extra,
            {"program": "powershell", "contains": "Get-Website", "stdout": site + "\r\n"},
            {"program": "powershell", "contains": "Import-PfxCertificate", "stdout": f"\r\n{iis_thumbprint}\r\n\r\n"},
            {"program": "powershell", "contains": "ConvertTo-Json", "stdout": bindings},
            {"program": "powershell", "contains": "AddSslCertificate", "stdout": ""},
            {"program": "powershell", "contains": "Import-ExchangeCertificate",
             "stdout": "VERBOSE: Connecting to EX1.contoso.local.\r\nVERBOSE: Connected to EX1.contoso.local.\r\n\r\n"
                       f"{exchange_thumbprint}\r\n"},
            {"program": "powershell", "contains": "Enable-ExchangeCertificate",
             "stderr": "WARNING: This certificate will not be used for external TLS connections.\r\n"},
            {"program": "powershell", "contains": "SslBindings", "stdout": "\r\n    Directory: IIS:\\SslBindings\r\n"},
            {"program": "powershell", "contains": "MsiInstallPath",
             "stdout": "C:\\Program Files\\Microsoft\\Exchange Server\\V15\\\r\n"},
            {"program": "powershell", "contains": MODULE, "stdout": ""},
            {"program": "iisreset", "stdout": "\r\nAttempting stop...\r\nInternet services successfully restarted\r\n"}]
