#!/usr/bin/env bash
# Install the Debian packages needed to build, run and test the agent on Linux.
# Idempotent: packages already present are not fetched again.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config
      libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libyaml-cpp-dev libfmt-dev libspdlog-dev
      libgtest-dev libgmock-dev python3 python3-pytest openssl procps unicode-data clang-format
      ccache  # used by every build when present (cmake/ccache.cmake)
      python3-pytest-xdist  # the black-box tests that measure no time run in parallel
      apache2-bin  # the httpd binary and its modules only: no system-wide Apache is started
      nginx-light haproxy  # run by the installation tests with their own configuration
      tomcat10-common  # Tomcat's jars and a Java runtime, without the system-wide tomcat10 service: the keystore test runs its own
      acl attr e2fsprogs  # setfacl, setfattr and chattr: what an installation keeps and refuses
      prometheus  # promtool, which checks the metrics file
      clang-16 libclang-rt-16-dev)  # libFuzzer for scripts/fuzz.sh
# The Debian package (scripts/package-linux.sh, tests/package): its tools, lintian, and
# mmdebstrap for the throwaway Debian root it is installed in.
pkgs+=(dpkg-dev lintian mmdebstrap)
# node and npm run the PowerShell grammar check (tests/powershell); a node installed otherwise
# (with its own npm) is kept.
command -v node >/dev/null && command -v npm >/dev/null || pkgs+=(nodejs npm)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" = 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
