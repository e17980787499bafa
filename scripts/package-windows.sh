#!/usr/bin/env bash
# Build the Windows Installer package vastrel-agent-<version>-x64.msi from a fresh clone: the
# Windows libraries and openssl.exe (cached), the agent, then the package (signed when
# VASTREL_SIGN_CERT and VASTREL_SIGN_KEY are set, see make-msi.sh). Prints the package's path last.
set -euo pipefail
cd "$(dirname "$0")/.."
VASTREL_WIN_DEPS=$(bash scripts/windows-deps.sh | tail -n 1)
export VASTREL_WIN_DEPS
openssl_dir=$(bash scripts/windows-openssl.sh | tail -n 1)
cmake --preset windows >&2
cmake --build --preset windows --target vastrel-agent >&2
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/CMakeCache.txt)
out="$PWD/build/windows/vastrel-agent-$version-x64.msi"
bash scripts/make-msi.sh "$version" build/windows/vastrel-agent.exe "$openssl_dir/openssl.exe" "$out" >&2
echo "$out"
