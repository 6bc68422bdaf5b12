#!/usr/bin/env bash
# Builds the Debian packages of this build and judges them as Debian would: lintian with no
# error and no warning that the package does not override with a reason. Then installs them
# into this machine with dpkg -i and uses what they installed: the unit (systemd-analyze
# verify, and security --offline at an exposure of 2.0 or lower), the programs in /usr/bin, the
# plug-in found by its bare name in /usr/lib/krv/plugins, devhost check of the shipped
# configuration as the unit runs it, a round against the installed fieldsim, the man pages,
# the pkg-config file and CMake package config (a plug-in built against each, and the example
# plug-in when the packages carry one). Removes them with dpkg -r, then purges them, after
# which nothing of theirs may be left. Needs root; exits 77 (skipped) without it. Never
# starts systemd. Runs of this test from several build trees take turns through a lock file.
#   deb_install_test.sh BUILD_DIR SOURCE_DIR CMAKE CXX
set -euo pipefail
# With pipefail, the last grep of a pipe reads to the end (-c, not -q): a grep that stops at
# the first match leaves the writer to die of SIGPIPE, and the pipe to fail.
build=$1 src=$2 cmake=$3 cxx=$4
[ "$(id -u)" -eq 0 ] || { echo "SKIP: dpkg -i needs root"; exit 77; }
command -v cpack >/dev/null || { echo "FAIL: no cpack" >&2; exit 1; }

exec 9>/tmp/mirelo-deb-install-test.lock
flock -w 600 9 || { echo "FAIL: another package test held the lock for 10 minutes" >&2; exit 1; }

tmp=$(mktemp -d /tmp/deb-install-test.XXXXXX)
chmod 755 "$tmp"
packages=(krvhost-dev fieldsim devhost libkrvhost1 mirelo214k-2)
installed=0
fieldsim_pid=""
cleanup() {
  if [ -n "$fieldsim_pid" ]; then kill "$fieldsim_pid" 2>/dev/null || true; wait "$fieldsim_pid" 2>/dev/null || true; fi
  [ "$installed" -eq 0 ] || dpkg -P "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# dpkg waits for no one: a package manager running elsewhere makes it fail at once, so retry
# for a while.
dpkg_retry() {
  for _ in $(seq 60); do
    if dpkg "$@" >"$tmp/dpkg.log" 2>&1; then return 0; fi
    grep -q "lock" "$tmp/dpkg.log" || { cat "$tmp/dpkg.log" >&2; return 1; }
    sleep 2
  done
  cat "$tmp/dpkg.log" >&2
  return 1
}

echo "== cpack"
(cd "$build" && cpack -B "$tmp/packages" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail "cpack failed"; }
debs=()
for p in "${packages[@]}"; do
  f=$(ls "$tmp"/packages/"${p}"_*.deb 2>/dev/null | head -1)
  [ -n "$f" ] || fail "no package $p"
  debs+=("$f")
done
"$src/packaging/check_plugin_deb.sh" "$(ls "$tmp"/packages/mirelo214k-2_*.deb)" \
  "$(dpkg --print-architecture)" >"$tmp/check.log" || { cat "$tmp/check.log"; fail "the plug-in package"; }
tail -1 "$tmp/check.log"

echo "== lintian"
"$src/packaging/lintian_check.sh" "${debs[@]}" || fail "lintian"

echo "== dpkg -i ${packages[*]}"
installed=1
dpkg_retry -i "${debs[@]}" || fail "dpkg -i failed"
# Everything the packages hold, to be sure later that the purge leaves none of it.
for p in "${packages[@]}"; do dpkg -L "$p"; done | LC_ALL=C sort -u >"$tmp/files.txt"
for f in /usr/bin/devhost /usr/bin/fieldsim /usr/lib/libkrvhost.so.1 /usr/lib/libkrvhost.so \
         /usr/lib/krv/plugins/mirelo214k_2.so /usr/share/man/man1/devhost.1.gz \
         /usr/share/man/man5/devhost.json.5.gz /usr/share/man/man1/fieldsim.1.gz \
         /usr/include/krv/KRVDevice.h /usr/lib/systemd/system/devhost.service \
         /etc/devhost/site.json /etc/logrotate.d/devhost /usr/share/doc/devhost/README.md \
         /usr/share/doc/devhost/examples/signals.json /usr/share/doc/devhost/examples/signals-values.txt \
         /usr/share/doc/fieldsim/README.md; do
  [ -e "$f" ] || fail "$f is not installed"
done
[ "$(dpkg -S /usr/lib/libkrvhost.so | cut -d: -f1)" = krvhost-dev ] || fail "the link libkrvhost.so is not krvhost-dev's"
[ "$(readlink /usr/lib/libkrvhost.so)" = libkrvhost.so.1 ] || fail "libkrvhost.so does not point at libkrvhost.so.1"
[ "$(dpkg -S /usr/bin/fieldsim | cut -d: -f1)" = fieldsim ] || fail "fieldsim is not in a package of its own"
dpkg-query --control-show devhost conffiles | grep -cx "/etc/devhost/site.json" >/dev/null \
  || fail "/etc/devhost/site.json is not a conffile"
# The library package hands ldconfig to dpkg's trigger instead of calling it.
dpkg-query --control-show libkrvhost1 triggers | grep -cx "activate-noawait ldconfig" >/dev/null \
  || fail "libkrvhost1 does not activate the ldconfig trigger"

echo "== the unit"
unit=/usr/lib/systemd/system/devhost.service
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" >"$tmp/verify.log" 2>&1 \
    && [ ! -s "$tmp/verify.log" ] || { cat "$tmp/verify.log"; fail "systemd-analyze verify"; }
  systemd-analyze security --offline=yes "$unit" >"$tmp/security.log" 2>&1 || true
  exposure=$(sed -n 's/.*Overall exposure level for devhost\.service: \([0-9.]*\).*/\1/p' "$tmp/security.log")
  [ -n "$exposure" ] || { cat "$tmp/security.log"; fail "systemd-analyze security --offline gave no exposure"; }
  echo "exposure $exposure"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' \
    || { grep '✗' "$tmp/security.log" || true; fail "the unit's exposure is $exposure, above 2.0"; }
else
  fail "no systemd-analyze (Debian package systemd)"
fi
# The unit's own check, as ExecStartPre runs it: the shipped configuration passes.
pre=$(sed -n "s/^ExecStartPre=\/bin\/sh -c '\(.*\)'$/\1/p" "$unit")
[ -n "$pre" ] || fail "no ExecStartPre check in the unit"
pre=${pre//\$\$/\$}
(cd "$tmp" && /bin/sh -c "${pre//\/var\/lib\/devhost\/history.db/$tmp/site-history.db}" \
   >"$tmp/check-site.out" 2>&1) || { cat "$tmp/check-site.out"; fail "the unit's check of /etc/devhost/site.json"; }
(cd "$tmp" && /usr/bin/devhost check --config /etc/devhost/site.json --workdir /etc/devhost \
   >"$tmp/check-site.out" 2>&1) || { cat "$tmp/check-site.out"; fail "devhost check of /etc/devhost/site.json"; }

echo "== the installed programs"
[ "$(/usr/bin/devhost --version)" = "$(dpkg-query -W -f='devhost ${Version}' devhost | sed 's/-[^-]*$//')" ] \
  || fail "devhost --version says \"$(/usr/bin/devhost --version)\""
/usr/bin/devhost --help | grep -c -- "--config FILE" >/dev/null || fail "devhost --help"
for page in devhost devhost.json fieldsim; do
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 "$page" 2>&1 >/dev/null) \
    || fail "man $page: $out"
  [ -z "$out" ] || fail "man $page warns: $out"
done

/usr/bin/fieldsim --port 0 --bind 127.0.0.1 --max-seconds 60 >"$tmp/fieldsim.out" 2>"$tmp/fieldsim.err" &
fieldsim_pid=$!
port=""
for _ in $(seq 200); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$tmp/fieldsim.out")
  [ -n "$port" ] && break
  kill -0 "$fieldsim_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$port" ] || { cat "$tmp/fieldsim.err" >&2; fail "the installed fieldsim did not start"; }
examples=/usr/share/doc/devhost/examples
sed -e "s/\"port\": 1502/\"port\": $port/" "$examples/demo.json" >"$tmp/site.json"
(cd "$tmp" && /usr/bin/devhost check --config site.json --workdir "$examples" \
   --history "$tmp/history.db" >"$tmp/check.out" 2>&1) || { cat "$tmp/check.out"; fail "devhost check"; }
(cd "$tmp" && timeout 60 /usr/bin/devhost --config site.json --workdir "$examples" \
   --rounds 3 --period-ms 10 --history "$tmp/history.db" --events "$tmp/events.jsonl" \
   >"$tmp/devhost.out" 2>"$tmp/devhost.err") \
  || { cat "$tmp/devhost.err" >&2; fail "a round of the installed devhost failed"; }
for device in 1001 1002; do
  grep '"event":"poll"' "$tmp/events.jsonl" | grep "\"device\":$device," | grep -c '"completed":true' >/dev/null \
    || { cat "$tmp/devhost.err" >&2; fail "device $device completed no round in 3 calls"; }
done

echo "== reload of the installed devhost (SIGHUP, as the unit's ExecReload sends)"
(cd "$tmp" && exec /usr/bin/devhost --config site.json --workdir "$examples" --period-ms 50 \
   --history "$tmp/reload.db" --status-every 0 >/dev/null 2>"$tmp/reload.err") &
reload_pid=$!
for _ in $(seq 600); do grep -q 'devhost: driving ' "$tmp/reload.err" && break; sleep 0.05; done
grep -q 'devhost: driving ' "$tmp/reload.err" || { cat "$tmp/reload.err" >&2; fail "devhost did not start driving"; }
kill -HUP "$reload_pid"
for _ in $(seq 600); do grep -q 'reload: .* unchanged' "$tmp/reload.err" && break; sleep 0.05; done
kill -0 "$reload_pid" 2>/dev/null || { cat "$tmp/reload.err" >&2; fail "a reload ended devhost"; }
grep -q 'reload: .* unchanged' "$tmp/reload.err" || { cat "$tmp/reload.err" >&2; fail "SIGHUP did not read the configuration again"; }
kill -TERM "$reload_pid"
wait "$reload_pid" || { cat "$tmp/reload.err" >&2; fail "devhost did not stop cleanly after a reload"; }

echo "== plug-ins built against the installed krvhost-dev"
[ "$(pkg-config --modversion krvhost)" = "$(/usr/bin/devhost --version | cut -d' ' -f2)" ] \
  || fail "pkg-config does not find the installed krvhost"
# shellcheck disable=SC2046
"$cxx" -std=c++17 -shared -fPIC -fvisibility=hidden -DTINY_DEVICE_TYPE='"tiny_pkgconfig"' \
  $(pkg-config --cflags krvhost) "$src/tests/packaging/tiny_plugin/tiny_plugin.cpp" \
  -o "$tmp/tiny_pkgconfig.so" || fail "a plug-in does not build with pkg-config --cflags krvhost"
# A host program links the library through the -dev package's link.
cat >"$tmp/host.cpp" <<'CPP'
#include <KRVTime.h>
#include <boost/date_time/posix_time/posix_time.hpp>
int main() { return get_ttime(boost::posix_time::not_a_date_time)[0]; }
CPP
# shellcheck disable=SC2046
"$cxx" -std=c++17 "$tmp/host.cpp" -o "$tmp/host" $(pkg-config --cflags --libs krvhost) \
  || fail "a host program does not link with pkg-config --libs krvhost"
readelf -d "$tmp/host" | grep -c 'NEEDED.*\[libkrvhost\.so\.1\]' >/dev/null \
  || fail "a host program linked with -lkrvhost does not need libkrvhost.so.1"
readelf -d "$tmp/host" | grep -c 'R\(UN\)\?PATH' >/dev/null && fail "the host program carries a RUNPATH"
# No RUNPATH: the system's loader finds /usr/lib/libkrvhost.so.1 by itself.
"$tmp/host" || fail "a host program linked with -lkrvhost does not run"
"$cmake" -S "$src/tests/packaging/tiny_plugin" -B "$tmp/tiny-build" -DCMAKE_CXX_COMPILER="$cxx" \
  >"$tmp/tiny.log" 2>&1 && "$cmake" --build "$tmp/tiny-build" >>"$tmp/tiny.log" 2>&1 \
  || { cat "$tmp/tiny.log"; fail "a plug-in does not build with find_package(krvhost)"; }
example=/usr/share/doc/krvhost-dev/examples/plugin
if [ -d "$example" ]; then
  cp -r "$example" "$tmp/example-plugin"
  if [ -f "$tmp/example-plugin/CMakeLists.txt" ]; then
    "$cmake" -S "$tmp/example-plugin" -B "$tmp/example-build" -DCMAKE_CXX_COMPILER="$cxx" \
      >"$tmp/example.log" 2>&1 && "$cmake" --build "$tmp/example-build" >>"$tmp/example.log" 2>&1 \
      || { cat "$tmp/example.log"; fail "the example plug-in does not build with CMake"; }
  fi
  sources=$(find "$tmp/example-plugin" -name '*.cpp' | LC_ALL=C sort)
  [ -n "$sources" ] || fail "the example plug-in holds no .cpp"
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++17 -shared -fPIC -fvisibility=hidden $(pkg-config --cflags krvhost) $sources \
    -o "$tmp/example-pkgconfig.so" || fail "the example plug-in does not build with pkg-config"
else
  echo "no example plug-in in krvhost-dev"
fi

echo "== dpkg -r ${packages[*]}"
dpkg_retry -r "${packages[@]}" || fail "dpkg -r failed"
for f in /usr/bin/devhost /usr/bin/fieldsim /usr/lib/libkrvhost.so.1 /usr/lib/krv/plugins/mirelo214k_2.so; do
  [ ! -e "$f" ] || fail "$f is still there after dpkg -r"
done
# The configuration stays until purged.
[ -e /etc/devhost/site.json ] || fail "dpkg -r removed the configuration"
dpkg_retry -P "${packages[@]}" || fail "dpkg -P failed"
installed=0
left=""
while read -r f; do
  # Folders the system shares (/usr, /etc, /usr/share/doc...) stay; a file or link may not.
  if [ -L "$f" ] || { [ -e "$f" ] && [ ! -d "$f" ]; }; then left="$left $f"; fi
done <"$tmp/files.txt"
for f in /etc/devhost /var/lib/devhost /var/lib/private/devhost /var/log/devhost \
         /var/log/private/devhost /etc/systemd/system/multi-user.target.wants/devhost.service \
         /var/lib/systemd/deb-systemd-helper-enabled/devhost.service.dsh-also \
         /var/lib/systemd/deb-systemd-helper-masked/devhost.service; do
  if [ -e "$f" ] || [ -L "$f" ]; then left="$left $f"; fi
done
[ -z "$left" ] || fail "left after dpkg -P:$left"
echo "PASS"
