#!/usr/bin/env bash
# Build the Debian package vastrel-agent_<version>_<arch>.deb from the release build and print
# its path last (everything else goes to standard error). The version is the one of project()
# in CMakeLists.txt; the dependencies are those dpkg-shlibdeps finds for the executable, plus
# openssl, which the agent runs. The package's own files are in packaging/linux.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022
src=$PWD
bash scripts/setup-deps.sh >&2
cmake --preset release >&2
cmake --build --preset release --target vastrel-agent vastrel-print-unit >&2

build=$src/build/release
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "no project version in $build/CMakeCache.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)
out=$build/vastrel-agent_${version}_${arch}.deb

# The same time stamp for every file, the changelog and the package: the last commit's.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH

# A debian/ tree as debhelper would lay it out, so dpkg-shlibdeps and dpkg-gencontrol work
# as they do in a source package.
work=$build/deb
root=$work/debian/vastrel-agent
base=/opt/vastrel-agent
rm -rf "$work"
install -d "$root/DEBIAN" "$root$base" "$root/etc/vastrel-agent" "$root/lib/systemd/system" \
  "$root/usr/share/doc/vastrel-agent" "$root/usr/share/lintian/overrides"
cp packaging/linux/control "$work/debian/control"

# Stripped as dh_strip does it; the build's own executable stays as it is.
install -m 0755 "$build/vastrel-agent" "$root$base/vastrel-agent"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root$base/vastrel-agent"
# The agent reads config/ beside its executable; the files live in /etc, where dpkg and
# administrators expect configuration. .env holds the token: root's alone from the start.
install -m 0600 packaging/linux/env "$root/etc/vastrel-agent/.env"
install -m 0644 packaging/linux/certificates.yaml "$root/etc/vastrel-agent/certificates.yaml"
ln -s /etc/vastrel-agent "$root$base/config"
# Exactly the unit "vastrel-agent install" writes for an executable at this path.
"$build/packaging/linux/vastrel-print-unit" "$base/vastrel-agent" >"$root/lib/systemd/system/vastrel-agent.service"
chmod 0644 "$root/lib/systemd/system/vastrel-agent.service"

maintainer=$(sed -n 's/^Maintainer: //p' packaging/linux/control)
{
  printf 'vastrel-agent (%s) stable; urgency=medium\n\n' "$version"
  printf '  * Vastrel Agent %s.\n\n' "$version"
  printf ' -- %s  %s\n' "$maintainer" "$(date -R -u -d "@$SOURCE_DATE_EPOCH")"
} >"$work/debian/changelog"
gzip -9n <"$work/debian/changelog" >"$root/usr/share/doc/vastrel-agent/changelog.gz"
install -m 0644 packaging/linux/copyright "$root/usr/share/doc/vastrel-agent/copyright"
install -m 0644 packaging/linux/lintian-overrides "$root/usr/share/lintian/overrides/vastrel-agent"

install -m 0644 packaging/linux/conffiles "$root/DEBIAN/conffiles"
for script in postinst prerm postrm; do
  install -m 0755 "packaging/linux/$script" "$root/DEBIAN/$script"
done
# md5sums leaves out the configuration files, as dh_md5sums does: dpkg keeps their sums itself.
(cd "$root" && find . -type f ! -path './DEBIAN/*' -printf '%P\n' | LC_ALL=C sort |
  grep -vxF -f <(sed 's|^/||' DEBIAN/conffiles) | xargs -d '\n' md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums"

(cd "$work" && dpkg-shlibdeps -Tdebian/substvars "debian/vastrel-agent$base/vastrel-agent" >&2 &&
  dpkg-gencontrol -pvastrel-agent -Pdebian/vastrel-agent -v"$version" >&2)

rm -f "$out"
dpkg-deb --root-owner-group -Zxz --build "$root" "$out" >&2
echo "$out"
