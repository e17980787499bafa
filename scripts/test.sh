#!/usr/bin/env bash
# Set up everything on a Debian 12 machine and run every test: the format check, the Linux
# build (address and undefined-behaviour sanitizers, warnings as errors) through ctest, the
# release build's start-up memory test and its Debian package, the unit tests again under
# ThreadSanitizer, each fuzz target for 30 s, then the Windows build under Wine
# (scripts/test-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
bash scripts/check-format.sh
cmake --preset dev
cmake --build --preset dev
ctest --preset dev -j2
# The release build runs what the sanitizers cannot: start-up under a capped address space.
cmake --preset release
cmake --build --preset release --target vastrel-agent  # the one test needs the agent alone
ctest --preset release -R startup-memory
# The Debian package of the release build: lintian, and installed, upgraded, removed and purged
# in a throwaway Debian root (tests/package).
deb=$(bash scripts/package-linux.sh | tail -n 1)
VASTREL_DEB=$deb /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/package
cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan -j2
bash scripts/fuzz.sh 30
bash scripts/test-windows.sh
