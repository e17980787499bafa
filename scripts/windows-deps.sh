#!/usr/bin/env bash
# Build the Windows libraries the agent links with, from Debian's source packages, with the
# MinGW-w64 toolchain: libcurl (Schannel TLS, verified against the Windows certificate store)
# and yaml-cpp, both static. Header-only libraries are copied into an include folder of
# their own. The result is cached by source version, so a rebuild costs nothing.
# Prints the prefix on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive

sudo=""; [ "$(id -u)" = 0 ] || sudo="sudo"
need=()
for p in g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev cmake ninja-build dpkg-dev nlohmann-json3-dev \
         libspdlog-dev libfmt-dev unicode-data libgtest-dev wine64 wine wixl msitools osslsigncode; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if ((${#need[@]})); then
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# Source entries: the machine's own deb entries, copied with the type deb-src.
src_list=/etc/apt/sources.list.d/vastrel-deb-src.sources
if ! apt-cache showsrc yaml-cpp 2>/dev/null | grep -q '^Package:'; then
  if [ ! -f "$src_list" ]; then
    tmp=$(mktemp)
    for f in /etc/apt/sources.list.d/*.sources; do
      [ "$f" = "$src_list" ] && continue
      sed -n '/^Types:/,/^$/p' "$f" | grep -q 'URIs: .*debian' || continue
      sed -e 's/^Types: deb$/Types: deb-src/' "$f" >>"$tmp"
      echo >>"$tmp"
    done
    if [ -f /etc/apt/sources.list ]; then
      grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >/etc/apt/sources.list.d/vastrel-deb-src.list || true
    fi
    [ -s "$tmp" ] && $sudo cp "$tmp" "$src_list"
    rm -f "$tmp"
  fi
  $sudo apt-get update -qq
fi

curl_ver=$(apt-cache showsrc curl | awk '/^Version:/ {print $2; exit}')
yaml_ver=$(apt-cache showsrc yaml-cpp | awk '/^Version:/ {print $2; exit}')
cache=${VASTREL_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vastrel-windows-deps}
prefix="$cache/curl-$curl_ver-yaml-$yaml_ver"
# One build at a time per cache: a second run (another checkout's tests) waits here instead of
# deleting the sources the first one is compiling.
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
# Header-only spdlog and fmt (Debian's spdlog is set up for an external fmt; the Windows build
# uses both header-only). Checked on every run, so that a cache built before they were needed
# gets them too; copies that match the installed headers are left alone.
copy_headers() {
  mkdir -p "$prefix/include"
  for dir in spdlog fmt; do
    diff -rq "/usr/include/$dir" "$prefix/include/$dir" >/dev/null 2>&1 && continue
    rm -rf "$prefix/include/$dir.new"
    cp -r "/usr/include/$dir" "$prefix/include/$dir.new"
    rm -rf "$prefix/include/$dir"
    mv "$prefix/include/$dir.new" "$prefix/include/$dir"
  done
}
if [ -f "$prefix/.complete" ]; then
  copy_headers
  echo "$prefix"
  exit 0
fi
# A build cut off part-way leaves CMake caches whose checks may have failed: start clean.
rm -rf "$prefix" "$cache/src" "$cache/build-curl" "$cache/build-yaml"
mkdir -p "$prefix/include" "$cache/src"
toolchain=$PWD/cmake/mingw-w64.cmake

(
  cd "$cache/src"
  apt-get source -qq --download-only "curl=$curl_ver" "yaml-cpp=$yaml_ver" >/dev/null 2>&1 ||
    apt-get source -qq --download-only curl yaml-cpp >/dev/null
  for dsc in *.dsc; do dpkg-source -q -x "$dsc" >/dev/null; done
) >&2

curl_src=$(ls -d "$cache"/src/curl-*/ | head -1)
yaml_src=$(ls -d "$cache"/src/yaml-cpp-*/ | head -1)

cmake -S "$yaml_src" -B "$cache/build-yaml" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
  -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
  -DYAML_CPP_BUILD_CONTRIB=OFF >&2
cmake --build "$cache/build-yaml" --target install >&2

cmake -S "$curl_src" -B "$cache/build-curl" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
  -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
  -DENABLE_UNICODE=ON -DCURL_USE_LIBPSL=OFF >&2
cmake --build "$cache/build-curl" --target install >&2

cp -r /usr/include/nlohmann "$prefix/include/"
copy_headers
touch "$prefix/.complete"
echo "$prefix"
