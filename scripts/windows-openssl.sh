#!/usr/bin/env bash
# Build openssl.exe for Windows from Debian's openssl source package with MinGW-w64: static,
# no DLL beyond Windows' own, with a manifest that sets the UTF-8 code page; and keep the static
# libcrypto.a with its headers beside it (lib/, include/), which the agent links. The result is cached
# by source version in a folder of its own beside the library cache of windows-deps.sh.
# Prints the folder that holds openssl.exe on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/windows-deps.sh >/dev/null  # the toolchain and the deb-src entries

cache=${VASTREL_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vastrel-windows-deps}
here=$PWD
# Any version already built serves; else the newest whose files the archive serves is built.
mapfile -t versions < <(apt-cache showsrc openssl | awk '/^Version:/ {print $2}' | sort -u -r -V)
# A changed manifest, or a change in what the folder keeps, gives another build.
tag=$({ cat packaging/windows/openssl.manifest; echo "libcrypto.a and include/openssl kept"; } | sha256sum | cut -c1-8)

folder() { echo "$cache/openssl-${1//\~/_}-$tag"; }
for ver in "${versions[@]}"; do
  if [ -f "$(folder "$ver")/.complete" ]; then
    folder "$ver"
    exit 0
  fi
done

for ver in "${versions[@]}"; do
  dir=$(folder "$ver")
  rm -rf "$dir"
  mkdir -p "$dir/src"
  if ! (cd "$dir/src" && apt-get source -qq --download-only "openssl=$ver" >/dev/null 2>&1); then
    echo "openssl $ver: source not served, trying an older one" >&2
    rm -rf "$dir"
    continue
  fi
  begin=$(date +%s)
  (
    cd "$dir/src"
    dpkg-source -q -x ./*.dsc build >/dev/null
    cd build
    ./Configure mingw64 no-shared no-module no-tests \
      CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib \
      RC=x86_64-w64-mingw32-windres LDFLAGS="-static -static-libgcc" >/dev/null
    # The program's own resource (its version) gets the manifest beside it.
    make -s build_generated apps/openssl.rc >/dev/null
    cp "$here/packaging/windows/openssl.manifest" apps/openssl.manifest
    printf '\n1 24 "openssl.manifest"\n' >>apps/openssl.rc
    make -s -j"$(nproc)" apps/openssl.exe >/dev/null 2>&1 || make -j1 apps/openssl.exe >&2
    x86_64-w64-mingw32-strip -o "$dir/openssl.exe" apps/openssl.exe
    # The static libcrypto built on the way, with its headers (generated ones included): the
    # agent reads certificates and keys with it in its own process.
    mkdir -p "$dir/lib" "$dir/include"
    cp libcrypto.a "$dir/lib/"
    cp -r include/openssl "$dir/include/"
  ) >&2
  rm -rf "$dir/src"
  echo "openssl.exe $ver built in $(( $(date +%s) - begin )) s" >&2
  touch "$dir/.complete"
  echo "$dir"
  exit 0
done
echo "no openssl source package could be fetched" >&2
exit 1
