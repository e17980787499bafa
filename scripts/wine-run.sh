#!/usr/bin/env bash
# Run a Windows program under Wine, headless (used by ctest as the cross-compiling emulator).
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-winedbg.exe=d}
exec wine "$@"
