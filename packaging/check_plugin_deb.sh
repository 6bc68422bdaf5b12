#!/usr/bin/env bash
# Checks a built plug-in package: architecture ARCH, nothing in it but the plug-in and the
# papers every Debian package carries (copyright, changelog, lintian overrides), an object for
# that machine, and dependencies on the standard C and C++ runtime only. Prints what
# dpkg-deb says about it.
#   check_plugin_deb.sh DEB ARCH
set -euo pipefail
# With pipefail, the last grep of a pipe reads to the end (-c, not -q): a grep that stops at
# the first match leaves the writer to die of SIGPIPE, and the pipe to fail.
deb=$1 arch=$2
fail() { echo "$deb: $*" >&2; exit 1; }

dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture is not $arch"
expected="./usr/lib/krv/plugins/mirelo214k_2.so
./usr/share/doc/mirelo214k-2/changelog.Debian.gz
./usr/share/doc/mirelo214k-2/copyright
./usr/share/lintian/overrides/mirelo214k-2"
[ "$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort)" = "$expected" ] \
  || fail "holds other files than: $(echo $expected)"
depends=$(dpkg-deb -f "$deb" Depends)
for d in $(echo "$depends" | sed 's/([^)]*)//g; s/,/ /g'); do
  case "$d" in libc6|libgcc-s1|libstdc++6) ;; *) fail "depends on $d, beyond the standard runtime" ;; esac
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp"
so="$tmp/usr/lib/krv/plugins/mirelo214k_2.so"
case "$arch" in
  armhf) machine='ARM' ;;
  amd64) machine='Advanced Micro Devices X86-64' ;;
  *) machine='' ;;
esac
if [ -n "$machine" ]; then
  readelf -h "$so" | grep -c "Machine: *$machine\$" >/dev/null || fail "the plug-in is not an $arch object"
fi
needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
for n in $needed; do
  case "$n" in libstdc++.so.6|libm.so.6|libgcc_s.so.1|libc.so.6|ld-linux*) ;; *) fail "the plug-in needs $n" ;; esac
done
echo "$deb: $arch plug-in, needs only the standard runtime: $needed"
