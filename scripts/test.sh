#!/usr/bin/env bash
# Set up everything on a Debian 12 machine and run every test, in stages:
#   format    the format check (scripts/check-format.sh)
#   dev       the Linux build with address and undefined-behaviour sanitizers, warnings as errors,
#             through ctest: unit tests, black-box tests, the fault matrix
#   release   the release build's start-up memory test, and its Debian package (lintian, and
#             installed, upgraded, removed and purged in a throwaway Debian root)
#   tsan      the unit tests under ThreadSanitizer
#   fuzz      each fuzz target for 30 s
#   windows   the Windows build and its tests under Wine (scripts/test-windows.sh)
# Usage: scripts/test.sh [STAGE...]   (no stage: all of them, in this order)
# Each stage prints its time when it ends; the last lines give every stage's time, also when one failed.
set -euo pipefail
cd "$(dirname "$0")/.."

all=(format dev release tsan fuzz windows)
stages=("$@")
((${#stages[@]})) || stages=("${all[@]}")
for s in "${stages[@]}"; do
  [[ " ${all[*]} " == *" $s "* ]] || { echo "unknown stage \"$s\"; the stages are: ${all[*]}" >&2; exit 2; }
done

format() { bash scripts/check-format.sh; }

dev() {
  cmake --preset dev
  cmake --build --preset dev
  ctest --preset dev -j2
}

release() {
  # The release build runs what the sanitizers cannot: start-up under a capped address space.
  cmake --preset release
  cmake --build --preset release --target vastrel-agent  # the one test needs the agent alone
  ctest --preset release -R startup-memory
  # The Debian package of the release build: lintian, and installed, upgraded, removed and purged
  # in a throwaway Debian root (tests/package).
  local deb
  deb=$(bash scripts/package-linux.sh | tail -n 1)
  VASTREL_DEB=$deb /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/package
}

tsan() {
  cmake --preset tsan
  cmake --build --preset tsan
  ctest --preset tsan -j2
}

fuzz() { bash scripts/fuzz.sh 30; }

# The Windows libraries and openssl.exe come from Debian's source packages: downloads, then long
# single-file compiles. When the windows stage is to run, they are made in the background from
# the first of release, tsan and fuzz on, which leave time to spare (package downloads into the
# throwaway Debian root, a fuzz target on one core); never beside dev, whose serial tests measure
# time. Both scripts cache their result, so scripts/test-windows.sh then finds it ready.
prereq_pid="" prereq_log=build/windows-prerequisites.log
start_windows_prerequisites() {
  mkdir -p build
  (bash scripts/windows-deps.sh && bash scripts/windows-openssl.sh) >"$prereq_log" 2>&1 &
  prereq_pid=$!
  echo "== the Windows libraries and openssl.exe are being built in the background ($prereq_log)"
}

windows() {
  if [ -n "$prereq_pid" ]; then
    # A failure shows here; test-windows.sh tries again and stops with its own error.
    wait "$prereq_pid" || { echo "building the Windows libraries failed:"; tail -n 40 "$prereq_log"; }
    prereq_pid=""
  fi
  bash scripts/test-windows.sh
}

total_begin=$SECONDS

times=()
current="" begin=0
record() {  # record() NAME [FAILED]: the time of stage NAME, which began at $begin
  local line
  line=$(printf '%-8s %4d s' "$1" $((SECONDS - begin)))
  times+=("$line${2:+ $2}")
  echo "== stage $line${2:+ $2}"
}
summary() {
  local status=$?
  [ -z "$current" ] || record "$current" FAILED
  echo "== stage times"
  printf '%s\n' "${times[@]}"
  # Stopped part-way it could leave a cache that looks whole; it ends on its own.
  [ -z "$prereq_pid" ] || echo "(the Windows libraries go on building in the background: $prereq_log)"
  return $status
}
trap summary EXIT

# A stage runs as a plain command, not inside an `if`, so that `set -e` ends it at its first failure.
begin=$SECONDS
current=setup
bash scripts/setup-deps.sh
record setup
for s in "${stages[@]}"; do
  if [ -z "$prereq_pid" ] && [[ " ${stages[*]} " == *" windows "* ]] && [[ " release tsan fuzz " == *" $s "* ]]; then
    start_windows_prerequisites
  fi
  begin=$SECONDS
  current=$s
  echo "== stage $s"
  "$s"
  record "$s"
done
current=""
begin=$total_begin
record total
