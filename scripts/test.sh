#!/usr/bin/env bash
# Set up everything on a Debian 12 machine and run every test: the Linux build (sanitizers,
# warnings as errors) through ctest, then the Windows build under Wine (scripts/test-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake --preset dev
cmake --build --preset dev
ctest --preset dev -j2
bash scripts/test-windows.sh
