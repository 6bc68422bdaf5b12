#!/usr/bin/env bash
# Installs the build into a fresh prefix, started from a folder of its own that must be left as
# it was, and checks what a user gets there: exactly the files of install_tree.txt (with the
# man pages, documents and examples); devhost's RUNPATH relative to itself, so it uses the
# installed libkrvhost.so.1 and not the build's; a plug-in of someone
# else's built against the installed tree, once with pkg-config and once with
# find_package(krvhost); the service unit, verified by systemd-analyze; the logrotate snippet
# rotating the events of a running devhost; and the installed devhost running a round with
# plug-ins named by their bare file names, which it finds in the installed plug-in folder (and
# the build's devhost in the build's).
#   install_tree_test.sh CMAKE BUILD_DIR SOURCE_DIR CXX EXPECTED_FILE_LIST
set -euo pipefail
# With pipefail, the last grep of a pipe reads to the end (-c, not -q): a grep that stops at
# the first match leaves the writer to die of SIGPIPE, and the pipe to fail.
cmake=$1 build=$2 src=$3 cxx=$4 expected=$5
here="$src/tests/packaging"

tmp=$(mktemp -d /tmp/install-tree-test.XXXXXX)
fieldsim_pid=""
devhost_pid=""
cleanup() {
  if [ -n "$devhost_pid" ]; then kill -KILL "$devhost_pid" 2>/dev/null || true; wait "$devhost_pid" 2>/dev/null || true; fi
  if [ -n "$fieldsim_pid" ]; then kill "$fieldsim_pid" 2>/dev/null || true; wait "$fieldsim_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
prefix="$tmp/prefix"

echo "== install into $prefix, from a folder that is neither the build nor the prefix"
mkdir "$tmp/elsewhere"
echo "left alone" >"$tmp/elsewhere/a-file"
(cd "$tmp/elsewhere" && "$cmake" --install "$build" --prefix "$prefix") >"$tmp/install.log" \
  || { cat "$tmp/install.log"; fail "install failed"; }
left=$(cd "$tmp/elsewhere" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
[ "$left" = "./a-file " ] && [ "$(cat "$tmp/elsewhere/a-file")" = "left alone" ] \
  || fail "cmake --install wrote into the folder it was started from: $left"

echo "== the installed tree"
(cd "$prefix" && find . ! -type d | sed 's#^\./##' | LC_ALL=C sort) >"$tmp/tree.txt"
LC_ALL=C sort "$expected" >"$tmp/expected.txt"
diff -u "$tmp/expected.txt" "$tmp/tree.txt" || fail "the installed files differ from $expected (- expected, + installed)"

echo "== devhost's RUNPATH and the library it loads"
runpath=$(readelf -d "$prefix/bin/devhost" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN/../lib' ] || fail "devhost's RUNPATH is \"$runpath\", not \$ORIGIN/../lib"
readelf -d "$prefix/lib/krv/plugins/mirelo214k_2.so" | grep -c 'R\(UN\)\?PATH' >/dev/null && fail "the plug-in carries a RUNPATH"
needed=$(readelf -d "$prefix/bin/devhost" | sed -n 's/.*(NEEDED).*\[\(libkrvhost[^]]*\)\]/\1/p')
[ "$needed" = libkrvhost.so.1 ] || fail "devhost needs \"$needed\", not the soname libkrvhost.so.1"
loaded=$(LD_TRACE_LOADED_OBJECTS=1 "$prefix/bin/devhost" | sed -n 's/^[[:space:]]*libkrvhost\.so\.1 => \([^ ]*\).*/\1/p')
[ "$(readlink -f "$loaded")" = "$(readlink -f "$prefix/lib/libkrvhost.so.1")" ] \
  || fail "the installed devhost loads libkrvhost.so.1 from \"$loaded\""

echo "== the service unit"
unit="$prefix/lib/systemd/system/devhost.service"
grep -qx "ExecStart=$prefix/bin/devhost --config $prefix/etc/devhost/site.json .*" "$unit" \
  || fail "the unit does not start the installed devhost with the installed configuration"
if command -v systemd-analyze >/dev/null; then
  # It warns about what it does not understand and still exits 0: any word from it fails.
  systemd-analyze verify --man=no "$unit" >"$tmp/verify.log" 2>&1 && [ ! -s "$tmp/verify.log" ] \
    || { cat "$tmp/verify.log"; fail "systemd-analyze verify $unit"; }
else
  echo "systemd-analyze not found (Debian package systemd): the unit is not verified"
fi

echo "== a plug-in built with pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
[ "$(pkg-config --modversion krvhost)" = "$("$prefix/bin/devhost" --version | cut -d' ' -f2)" ] \
  || fail "krvhost.pc's version is not devhost's"
plugindir=$(pkg-config --variable=plugindir krvhost)
[ "$(readlink -f "$plugindir")" = "$(readlink -f "$prefix/lib/krv/plugins")" ] || fail "plugindir is $plugindir"
# shellcheck disable=SC2046
"$cxx" -std=c++17 -shared -fPIC -fvisibility=hidden -DTINY_DEVICE_TYPE='"tiny_pkgconfig"' \
  $(pkg-config --cflags krvhost) "$here/tiny_plugin/tiny_plugin.cpp" -o "$tmp/tiny_pkgconfig.so"

echo "== a plug-in built with find_package(krvhost), installed into its plug-in folder"
"$cmake" -S "$here/tiny_plugin" -B "$tmp/tiny-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >"$tmp/tiny.log" 2>&1 || { cat "$tmp/tiny.log"; fail "configure failed"; }
"$cmake" --build "$tmp/tiny-build" >>"$tmp/tiny.log" 2>&1 || { cat "$tmp/tiny.log"; fail "build failed"; }
"$cmake" --install "$tmp/tiny-build" >>"$tmp/tiny.log" 2>&1 || { cat "$tmp/tiny.log"; fail "install failed"; }
[ -f "$prefix/lib/krv/plugins/tiny_cmake.so" ] || fail "tiny_cmake.so is not in the plug-in folder"

echo "== the installed devhost: a round of each device, plug-ins by bare name"
"$prefix/bin/fieldsim" --port 0 --bind 127.0.0.1 --max-seconds 60 >"$tmp/fieldsim.out" 2>"$tmp/fieldsim.err" &
fieldsim_pid=$!
port=""
for _ in $(seq 200); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$tmp/fieldsim.out")
  [ -n "$port" ] && break
  kill -0 "$fieldsim_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$port" ] || { cat "$tmp/fieldsim.err" >&2; fail "fieldsim did not start"; }
cat >"$tmp/site.json" <<JSON
{"plugins": ["mirelo214k_2.so", "tiny_cmake.so", "$tmp/tiny_pkgconfig.so"],
 "devices": [
  {"type": "mirelo214k_2", "data_id": 1001, "ip": "127.0.0.1", "port": $port,
   "appSetting": {"b_mode": "0"}, "thresholdSetting": {}},
  {"type": "tiny_cmake", "data_id": 2001, "ip": "127.0.0.1", "port": $port},
  {"type": "tiny_pkgconfig", "data_id": 2002, "ip": "127.0.0.1", "port": $port}]}
JSON
# Three calls each: one completed round per device is enough on a busy machine. The build's
# own plug-in folder must not be what is found: start from elsewhere, and let the
# loader say where each plug-in came from.
(cd "$tmp" && LD_DEBUG=files LD_DEBUG_OUTPUT="$tmp/ld" timeout 60 "$prefix/bin/devhost" \
   --config site.json --rounds 3 --period-ms 10 --history "$tmp/history.db" \
   --events "$tmp/events.jsonl" >"$tmp/devhost.out" 2>"$tmp/devhost.err") \
  || { cat "$tmp/devhost.err" >&2; fail "the installed devhost failed"; }
for plugin in mirelo214k_2.so tiny_cmake.so; do
  cat "$tmp"/ld.* | grep -c "file=$prefix/lib/krv/plugins/$plugin .*dynamically loaded" >/dev/null \
    || fail "$plugin was not loaded from $prefix/lib/krv/plugins"
done
for device in 1001 2001 2002; do
  grep "\"event\":\"poll\"" "$tmp/events.jsonl" | grep "\"device\":$device," | grep -c '"completed":true' >/dev/null \
    || { cat "$tmp/devhost.err" >&2; fail "device $device completed no round in 3 calls"; }
done
grep '"event":"record"' "$tmp/events.jsonl" | grep '"device":2001,' | grep -c '"hex":"74696e79"' >/dev/null \
  || fail "the CMake-built plug-in's record is not in the events"
echo "== the logrotate snippet rotating the events of a running installed devhost"
if command -v logrotate >/dev/null; then
  (cd "$tmp" && exec "$prefix/bin/devhost" --config site.json --period-ms 20 \
     --history "$tmp/history-rotate.db" --events "$tmp/rotate.jsonl" \
     >"$tmp/rotate.out" 2>"$tmp/rotate.err") &
  devhost_pid=$!
  for _ in $(seq 600); do grep -qs '"event":"poll"' "$tmp/rotate.jsonl" && break; sleep 0.05; done
  # The shipped snippet, pointed at this events file and this devhost instead of the service.
  sed -e "s#/var/log/devhost/events.jsonl#$tmp/rotate.jsonl#" \
      -e "s#systemctl reload devhost.service#kill -HUP $devhost_pid#" \
      "$prefix/etc/logrotate.d/devhost" >"$tmp/logrotate.conf"
  logrotate -f -s "$tmp/logrotate.state" "$tmp/logrotate.conf" >"$tmp/logrotate.log" 2>&1 \
    || { cat "$tmp/logrotate.log"; fail "logrotate failed"; }
  for _ in $(seq 600); do grep -qs '"event":"poll"' "$tmp/rotate.jsonl" && break; sleep 0.05; done
  kill -TERM "$devhost_pid"
  status=0
  wait "$devhost_pid" || status=$?
  devhost_pid=""
  [ "$status" -eq 0 ] || { cat "$tmp/rotate.err"; fail "devhost ended with $status after the rotation"; }
  grep -q "SIGHUP: events file reopened: $tmp/rotate.jsonl" "$tmp/rotate.err" \
    || { cat "$tmp/rotate.err"; fail "devhost did not say it reopened the events file"; }
  grep -q '"event":"poll"' "$tmp/rotate.jsonl.1" || fail "the rotated file holds no events"
  grep -q '"event":"poll"' "$tmp/rotate.jsonl" || fail "no events in the new file after the rotation"
else
  echo "logrotate not found (Debian package logrotate): the snippet is not tried"
fi

echo "== the build's devhost: a bare name is the plug-in of its own build tree"
cat >"$tmp/build-site.json" <<JSON
{"plugins": ["mirelo214k_2.so"],
 "devices": [{"type": "mirelo214k_2", "data_id": 1001, "ip": "127.0.0.1", "port": $port,
              "appSetting": {"b_mode": "0"}, "thresholdSetting": {}}]}
JSON
(cd "$tmp" && LD_DEBUG=files LD_DEBUG_OUTPUT="$tmp/ld-build" timeout 60 "$build/bin/devhost" \
   --config build-site.json --rounds 3 --period-ms 10 --history "$tmp/history-build.db" \
   >"$tmp/devhost-build.out" 2>"$tmp/devhost-build.err") \
  || { cat "$tmp/devhost-build.err" >&2; fail "the build's devhost failed"; }
cat "$tmp"/ld-build.* | grep -c "file=$build/lib/krv/plugins/mirelo214k_2.so .*dynamically loaded" >/dev/null \
  || fail "the build's devhost did not load the plug-in from $build/lib/krv/plugins"
echo "PASS"
