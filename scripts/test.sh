#!/usr/bin/env bash
# Set up everything on a Debian 12 machine, build the development preset
# (sanitizers, warnings as errors) and run every test through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake --preset dev
cmake --build --preset dev
ctest --preset dev -j2 "$@"
