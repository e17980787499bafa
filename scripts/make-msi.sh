#!/usr/bin/env bash
# Build the Windows Installer package from built files:
#   make-msi.sh VERSION AGENT_EXE OPENSSL_EXE OUT_MSI
# With VASTREL_SIGN_CERT and VASTREL_SIGN_KEY (PEM files; VASTREL_SIGN_PASSWORD_FILE for an
# encrypted key, VASTREL_SIGN_TIMESTAMP_URL for a time stamp) the two .exe files and the package
# are signed with osslsigncode. Prints the package's path on its last line.
set -euo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 VERSION AGENT_EXE OPENSSL_EXE OUT_MSI" >&2
  exit 2
fi
version=$1 agent=$2 openssl=$3 out=$4
here=$(cd "$(dirname "$0")/.." && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

sign() {  # sign file $1 in place
  [ -n "${VASTREL_SIGN_CERT:-}" ] || return 0
  local args=(sign -certs "$VASTREL_SIGN_CERT" -key "$VASTREL_SIGN_KEY" -n "Vastrel Agent" -h sha256)
  [ -z "${VASTREL_SIGN_PASSWORD_FILE:-}" ] || args+=(-readpass "$VASTREL_SIGN_PASSWORD_FILE")
  [ -z "${VASTREL_SIGN_TIMESTAMP_URL:-}" ] || args+=(-ts "$VASTREL_SIGN_TIMESTAMP_URL")
  osslsigncode "${args[@]}" -in "$1" -out "$1.signed" >&2
  mv "$1.signed" "$1"
}

cp "$agent" "$stage/vastrel-agent.exe"
cp "$openssl" "$stage/openssl.exe"
cp "$here/packaging/windows/openssl.cnf" "$stage/openssl.cnf"
: >"$stage/default.env"
: >"$stage/default.yaml"
sign "$stage/vastrel-agent.exe"
sign "$stage/openssl.exe"

mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
rm -f "$out"
# wixl takes source files relative to its working folder.
(cd "$stage" && wixl -a x64 -o "$out" -D Version="$version" \
  -D AgentExe=vastrel-agent.exe -D OpenSSLExe=openssl.exe -D OpenSSLCnf=openssl.cnf \
  -D DefaultEnv=default.env -D DefaultYaml=default.yaml "$here/packaging/windows/vastrel-agent.wxs")

# What wixl cannot say, set in the tables: the configuration files are permanent (removal leaves
# them) and never overwritten (install and upgrade leave an existing one alone): 64-bit 0x100,
# permanent 0x10, never-overwrite 0x80; the data and logs folders are permanent. And the
# event-log message file is REG_EXPAND_SZ ("#%").
msibuild "$out" \
  -q "UPDATE \`Component\` SET \`Attributes\` = 400 WHERE \`Component\` = 'ConfigEnv' OR \`Component\` = 'ConfigYaml'" \
  -q "UPDATE \`Component\` SET \`Attributes\` = 272 WHERE \`Component\` = 'DataFolder' OR \`Component\` = 'LogsFolder'" \
  -q "UPDATE \`Registry\` SET \`Value\` = '#%%SystemRoot%\\System32\\EventCreate.exe' WHERE \`Name\` = 'EventMessageFile'"

# config\ (the agent token), data\ (the private keys) and logs\ open to SYSTEM and the
# administrators only: a protected DACL, nothing inherited from Program Files (whose folders let
# every user read), passed on to every file inside. The agent gives the folders it makes the
# same DACL. wixl knows no element for this table (Windows Installer 5.0: InstallerVersion 500).
sddl='D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'
locks=()
for folder in CONFIGDIR DATADIR LOGSDIR; do
  locks+=(-q "INSERT INTO \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\`, \`LockObject\`, \`Table\`, \`SDDLText\`) VALUES ('Lock$folder', '$folder', 'CreateFolder', '$sddl')")
done
msibuild "$out" \
  -q "CREATE TABLE \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\` CHAR(72) NOT NULL, \`LockObject\` CHAR(72) NOT NULL, \`Table\` CHAR(32) NOT NULL, \`SDDLText\` LONGCHAR NOT NULL, \`Condition\` CHAR(255) PRIMARY KEY \`MsiLockPermissionsEx\`)" \
  "${locks[@]}"
sign "$out"
echo "$out"
