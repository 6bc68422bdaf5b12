#!/usr/bin/env bash
# devhost's memory per device: every device polled on a 20 s period against 4 fieldsims with
# the meter profile, for 10 devices and for N (default 10,000), with history and events on;
# prints the resident size of each run after 25 s (every device polled at least once: the
# steady state, VmRSS) and its peak (VmHWM, the set-up included), and the difference per
# device. With HEAPTRACK=1 the large run also goes under heaptrack, and the
# biggest allocation sites are printed (heaptrack_print), for where each device's bytes go.
# Usage: bench/memory_bench.sh [BUILD_DIR] [N]
set -euo pipefail
build=${1:-build}
n=${2:-10000}
dir=$(mktemp -d /tmp/memory-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT
ports=()
for k in 0 1 2 3; do
  "$build/bin/fieldsim" --port 0 --profile meter > "$dir/sim$k.out" 2>/dev/null &
  pids+=($!)
  for ((w = 0; w < 500; w++)); do grep -q listening "$dir/sim$k.out" && break; sleep 0.01; done
  ports+=("$(sed -n 's/.*:\([0-9]*\)$/\1/p' "$dir/sim$k.out" | head -1)")
done
config() {  # N devices over the four servers
  printf '{"plugins": ["%s"], "devices": [\n' "$(realpath "$build/lib/mirelo214k_2.so")"
  for ((i = 0; i < $1; i++)); do
    [[ $i -gt 0 ]] && printf ',\n'
    printf '{"type": "mirelo214k_2", "data_id": %d, "ip": "127.0.0.1", "port": %d, "appSetting": {"b_mode": "0"}, "thresholdSetting": {}}' $((100000 + i)) "${ports[$((i % 4))]}"
  done
  printf ']}\n'
}
run() {  # "RSS HWM" in KiB of one run, after 25 s
  config "$1" > "$dir/c.json"
  rm -f "$dir"/h.db*
  local pre=()
  [[ ${2:-} == heaptrack ]] && pre=(heaptrack -o "$dir/heap")
  "${pre[@]}" "$build/bin/devhost" --config "$dir/c.json" --workdir "$dir" --history "$dir/h.db" \
    --events "$dir/e.jsonl" --period-ms 20000 --threads 16 --status-every 0 \
    > /dev/null 2> "$dir/err" &
  local pid=$!
  sleep 25
  local p=$pid
  [[ ${2:-} == heaptrack ]] && p=$(pgrep -P "$pid" -f bin/devhost | head -1)
  local rss hwm
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$p/status")
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$p/status")
  kill -TERM "$p"
  wait "$pid" 2>/dev/null || true
  echo "$rss $hwm"
}
read -r small small_hwm <<<"$(run 10)"
read -r large large_hwm <<<"$(run "$n")"
per=$(echo "($large - $small) * 1024 / ($n - 10)" | bc -l)
peak=$(echo "($large_hwm - $small_hwm) * 1024 / ($n - 10)" | bc -l)
printf 'resident after 25 s: 10 devices %d KiB, %d devices %d KiB: %.0f bytes (%.2f KiB) a device; peak %.2f KiB a device\n' \
  "$small" "$n" "$large" "$per" "$(echo "$per / 1024" | bc -l)" "$(echo "$peak / 1024" | bc -l)"
if [[ ${HEAPTRACK:-0} == 1 ]]; then
  run "$n" heaptrack > /dev/null
  heaptrack_print -f "$dir"/heap*.zst --print-peaks 1 --peak-limit 12 2>/dev/null |
    awk "/PEAK MEMORY CONSUMERS/{p=1} /^MOST TEMPORARY/{p=0} p && /peak memory consumed over|^    [A-Za-z]/" | head -80
fi
