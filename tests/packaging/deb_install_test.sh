#!/usr/bin/env bash
# Builds the Debian packages of this build, installs them into this machine with dpkg -i, uses
# what they installed (the programs in /usr/bin, the plug-in found by its bare name in
# /usr/lib/krv/plugins, devhost check, a round against the installed fieldsim, the pkg-config
# file, the unit) and removes them again with dpkg -r, then purges their configuration. Needs
# root; exits 77 (skipped) without it. Runs of this test from several build trees take turns
# through a lock file.
#   deb_install_test.sh BUILD_DIR
set -euo pipefail
# With pipefail, the last grep of a pipe reads to the end (-c, not -q): a grep that stops at
# the first match leaves the writer to die of SIGPIPE, and the pipe to fail.
build=$1
[ "$(id -u)" -eq 0 ] || { echo "SKIP: dpkg -i needs root"; exit 77; }
command -v cpack >/dev/null || { echo "FAIL: no cpack" >&2; exit 1; }

exec 9>/tmp/mirelo-deb-install-test.lock
flock -w 600 9 || { echo "FAIL: another package test held the lock for 10 minutes" >&2; exit 1; }

tmp=$(mktemp -d /tmp/deb-install-test.XXXXXX)
packages=(krvhost-dev devhost mirelo214k-2)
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
"$(dirname "$0")/../../packaging/check_plugin_deb.sh" "$(ls "$tmp"/packages/mirelo214k-2_*.deb)" \
  "$(dpkg --print-architecture)" >"$tmp/check.log" || { cat "$tmp/check.log"; fail "the plug-in package"; }
tail -1 "$tmp/check.log"

echo "== dpkg -i ${packages[*]}"
installed=1
dpkg_retry -i "${debs[@]}" || fail "dpkg -i failed"
for f in /usr/bin/devhost /usr/bin/fieldsim /usr/lib/libkrvhost.so \
         /usr/lib/krv/plugins/mirelo214k_2.so /usr/share/man/man1/devhost.1.gz \
         /usr/include/krv/KRVDevice.h /usr/lib/systemd/system/devhost.service \
         /etc/devhost/site.json /etc/logrotate.d/devhost; do
  [ -e "$f" ] || fail "$f is not installed"
done

if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /usr/lib/systemd/system/devhost.service >"$tmp/verify.log" 2>&1 \
    && [ ! -s "$tmp/verify.log" ] || { cat "$tmp/verify.log"; fail "systemd-analyze verify"; }
fi
dpkg-query --control-show devhost conffiles | grep -cx "/etc/devhost/site.json" >/dev/null \
  || fail "/etc/devhost/site.json is not a conffile"

echo "== the installed programs"
[ "$(/usr/bin/devhost --version)" = "$(dpkg-query -W -f='devhost ${Version}' devhost | sed 's/-[^-]*$//')" ] \
  || fail "devhost --version says \"$(/usr/bin/devhost --version)\""
/usr/bin/devhost --help | grep -c -- "--config FILE" >/dev/null || fail "devhost --help"
[ "$(pkg-config --modversion krvhost)" = "$(/usr/bin/devhost --version | cut -d' ' -f2)" ] \
  || fail "pkg-config does not find the installed krvhost"

# The shipped configuration passes the check the unit runs before each start.
(cd "$tmp" && /usr/bin/devhost check --config /etc/devhost/site.json --workdir /etc/devhost \
   >"$tmp/check-site.out" 2>&1) || { cat "$tmp/check-site.out"; fail "devhost check of /etc/devhost/site.json"; }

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
sed -e "s/\"port\": 1502/\"port\": $port/" /usr/share/devhost/examples/demo.json >"$tmp/site.json"
(cd "$tmp" && /usr/bin/devhost check --config site.json --workdir /usr/share/devhost/examples \
   --history "$tmp/history.db" >"$tmp/check.out" 2>&1) || { cat "$tmp/check.out"; fail "devhost check"; }
(cd "$tmp" && timeout 60 /usr/bin/devhost --config site.json --workdir /usr/share/devhost/examples \
   --rounds 3 --period-ms 10 --history "$tmp/history.db" --events "$tmp/events.jsonl" \
   >"$tmp/devhost.out" 2>"$tmp/devhost.err") \
  || { cat "$tmp/devhost.err" >&2; fail "a round of the installed devhost failed"; }
for device in 1001 1002; do
  grep '"event":"poll"' "$tmp/events.jsonl" | grep "\"device\":$device," | grep -c '"completed":true' >/dev/null \
    || { cat "$tmp/devhost.err" >&2; fail "device $device completed no round in 3 calls"; }
done

echo "== dpkg -r ${packages[*]}"
dpkg_retry -r "${packages[@]}" || fail "dpkg -r failed"
installed=0
for f in /usr/bin/devhost /usr/lib/libkrvhost.so /usr/lib/krv/plugins/mirelo214k_2.so; do
  [ ! -e "$f" ] || fail "$f is still there after dpkg -r"
done
# The configuration stays until purged.
[ -e /etc/devhost/site.json ] || fail "dpkg -r removed the configuration"
dpkg_retry -P "${packages[@]}" || fail "dpkg -P failed"
[ ! -e /etc/devhost/site.json ] || fail "/etc/devhost/site.json is still there after dpkg -P"
echo "PASS"
