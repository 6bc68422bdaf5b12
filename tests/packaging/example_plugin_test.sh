#!/usr/bin/env bash
# The example plug-in as an integrator gets it: installed with the framework, copied out of the
# installed documentation, built against the installed framework once with find_package(krvhost)
# and once with its pkg-config Makefile, checked with devhost check and run by the installed
# devhost for one poll of fieldsim with the example's own configuration and definition file;
# a second run gives the stored record back to the device.
#   example_plugin_test.sh CMAKE BUILD_DIR CXX
set -euo pipefail
cmake=$1 build=$2 cxx=$3

tmp=$(mktemp -d /tmp/example-plugin-test.XXXXXX)
fieldsim_pid=""
cleanup() {
  if [ -n "$fieldsim_pid" ]; then kill "$fieldsim_pid" 2>/dev/null || true; wait "$fieldsim_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# With pipefail, the last grep of a pipe reads to the end (-c, not -q), so that no writer dies
# of SIGPIPE.
has() { grep -c "$@" >/dev/null; }
prefix="$tmp/prefix"

echo "== install into $prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "install failed"; }
example="$prefix/share/doc/krvhost-dev/examples/plugin"
for f in README.md example_meter.cpp CMakeLists.txt Makefile ini/example_meter.ini devhost.json; do
  [ -f "$example/$f" ] || fail "$f is not installed in $example"
done

echo "== built with find_package(krvhost), installed into the plug-in folder"
cp -r "$example" "$tmp/with-cmake"
"$cmake" -S "$tmp/with-cmake" -B "$tmp/with-cmake/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS=-Werror >"$tmp/cmake.log" 2>&1 \
  || { cat "$tmp/cmake.log"; fail "configure failed"; }
"$cmake" --build "$tmp/with-cmake/build" >>"$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; fail "build failed"; }
"$cmake" --install "$tmp/with-cmake/build" >>"$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; fail "install failed"; }
[ -f "$prefix/lib/krv/plugins/example_meter.so" ] || fail "example_meter.so is not in the plug-in folder"

echo "== built with pkg-config"
cp -r "$example" "$tmp/with-make"
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" make -C "$tmp/with-make" CXX="$cxx" CXXFLAGS="-O2 -Werror" \
  >"$tmp/make.log" 2>&1 || { cat "$tmp/make.log"; fail "make failed"; }
[ -f "$tmp/with-make/example_meter.so" ] || fail "make built no example_meter.so"

for so in "$prefix/lib/krv/plugins/example_meter.so" "$tmp/with-make/example_meter.so"; do
  # A plug-in takes the framework, jsoncpp and libmodbus from the host process.
  readelf -d "$so" | grep NEEDED | grep -c 'libkrvhost\|libjsoncpp\|libmodbus' >/dev/null \
    && fail "$so links a library the host process brings"
done

echo "== fieldsim"
"$prefix/bin/fieldsim" --port 0 --bind 127.0.0.1 --max-seconds 120 >"$tmp/fieldsim.out" 2>"$tmp/fieldsim.err" &
fieldsim_pid=$!
port=""
for _ in $(seq 600); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$tmp/fieldsim.out")
  [ -n "$port" ] && break
  kill -0 "$fieldsim_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$port" ] || { cat "$tmp/fieldsim.err" >&2; fail "fieldsim did not start"; }

# The example's configuration, with fieldsim's port, run in the example's folder (its ini/).
run() {  # run DIR PLUGIN NAME: check, then two runs of one poll each, the second restoring
  local dir=$1 plugin=$2 name=$3
  sed -e "s/\"port\": 1502/\"port\": $port/" -e "s#\"example_meter.so\"#\"$plugin\"#" \
    "$dir/devhost.json" >"$dir/run.json"
  grep -c "\"port\": $port" "$dir/run.json" >/dev/null || fail "devhost.json names no port 1502"

  local status=0
  (cd "$dir" && "$prefix/bin/devhost" check --config run.json >"$tmp/$name-check.out" 2>&1) || status=$?
  [ "$status" -eq 0 ] || { cat "$tmp/$name-check.out"; fail "$name: devhost check ended with $status"; }
  has "device 2001 (devices\[0\]): example_meter at 127.0.0.1:$port" "$tmp/$name-check.out" \
    || { cat "$tmp/$name-check.out"; fail "$name: devhost check did not list the device"; }

  for pass in 1 2; do
    local events="$tmp/$name-$pass.jsonl"
    status=0
    (cd "$dir" && timeout 100 "$prefix/bin/devhost" --config run.json --rounds 1 \
       --history "$tmp/$name.db" --events "$events" --plugin-log events --query voltage \
       >"$tmp/$name-$pass.out" 2>"$tmp/$name-$pass.err") || status=$?
    [ "$status" -eq 0 ] || { cat "$tmp/$name-$pass.err" >&2; fail "$name: devhost ended with $status"; }
    has '"event":"plugin_log".*"line":"example_meter 2001: registers 200-209, unit 1, 3 signal(s) from ./ini/example_meter.ini"' "$events" \
      || fail "$name: no line of the plug-in about its definition file"
    has '"completed":true,"device":2001,.*"event":"poll"' "$events" || fail "$name: the poll completed no round"
    # Bytes 0-3: the data id 2001, little-endian.
    has '"data_type":7001,"device":2001,"event":"record".*"hex":"d1070000[0-9a-f]\{54\}","length":31' "$events" \
      || fail "$name: no record of 31 bytes with the data id in front"
    [ "$(grep -c '"event":"ao_report"' "$events")" -eq 3 ] || fail "$name: not one report per signal"
    has '"event":"ao_report","signal_id":"0701001"' "$events" || fail "$name: no report of the voltage"
    has '"event":"query","name":"voltage",.*"value":"[0-9]*"' "$events" || fail "$name: the query had no value"
    has '"event":"history","length":31,"stored":true' "$events" || fail "$name: the record was not stored"
    if [ "$pass" -eq 2 ]; then
      has '"event":"cache_restored","history_id":1,"length":31' "$events" \
        || { cat "$tmp/$name-$pass.err" >&2; fail "$name: the stored record was not restored"; }
    fi
  done
}
echo "== the CMake build, by its bare name from the plug-in folder"
run "$tmp/with-cmake" example_meter.so cmake
echo "== the pkg-config build, by its path"
run "$tmp/with-make" "$tmp/with-make/example_meter.so" make
echo "PASS"
