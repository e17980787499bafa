#!/usr/bin/env bash
# Build the Windows .exe files with MinGW-w64 (libraries and openssl.exe from Debian's source
# packages, cached) and run their tests under Wine: the unit tests, the real agent as a service,
# the Windows Installer package, and key, CSR and PFX work with the bundled openssl.exe.
# Then build the package itself with scripts/package-windows.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
begin=$(date +%s)
VASTREL_WIN_DEPS=$(bash scripts/windows-deps.sh | tail -n 1)
VASTREL_WIN_OPENSSL=$(bash scripts/windows-openssl.sh | tail -n 1)
export VASTREL_WIN_DEPS VASTREL_WIN_OPENSSL
libraries=$(date +%s)
cmake --preset windows
cmake --build --preset windows
built=$(date +%s)

# A headless Wine of our own; a persistent wineserver whose streams are away from any pipe,
# or every call with a piped standard error waits seconds for it.
export WINEPREFIX=${WINEPREFIX:-$PWD/build/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES=winedbg.exe=d
unset DISPLAY
wineserver -k >/dev/null 2>&1 || true  # a server left from an earlier run would never end
wineboot -i >/dev/null 2>&1 || true
wineserver -w
wineserver -p </dev/null >/dev/null 2>&1 &
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# Start Wine's own system processes now, with no pipe among their streams: otherwise the
# first test would lend them its output pipe and ctest would wait for them to end.
# Wine keeps no event log: ReportEventW only reports each event (error as "err", information
# as "trace") on its "eventlog" debug channel. Services inherit services.exe's channels and
# error stream, so every event a service writes lands in this file, where the tests read it.
export VASTREL_WINE_EVENTS=$PWD/build/windows/wine-events.log
WINEDEBUG=-all,+eventlog wine cmd.exe /c exit </dev/null >/dev/null 2>"$VASTREL_WINE_EVENTS"

status=0
ctest --preset windows "$@" || status=$?
tested=$(date +%s)
package=$(bash scripts/package-windows.sh | tail -n 1) || status=1
echo "Package: $package"
echo "Windows stage: $(( $(date +%s) - begin )) s (libraries and openssl.exe $(( libraries - begin )) s," \
     "build $(( built - libraries )) s, tests under Wine $(( tested - built )) s, package $(( $(date +%s) - tested )) s)"
exit $status
