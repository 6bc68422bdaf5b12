#!/usr/bin/env bash
# How devhost's start grows with the number of devices: `devhost check` and a run's start up to
# its "driving" line, for configurations of 1,000, 10,000 and 40,000 devices with one warning
# each (an unknown key). Prints the time per device of each size, the median of REPS runs
# (default 5, alternating the sizes), and the ratio of the largest size's time per device to the
# smallest's: a start that stays linear keeps it near 1 (the check is that it stays within 2).
# Usage: bench/start_bench.sh [BUILD_DIR] [REPS]   (one core: taskset -c N bench/start_bench.sh)
set -euo pipefail
build=${1:-build}
reps=${2:-5}
devhost=$build/bin/devhost
plugin=$build/lib/mirelo214k_2.so
dir=$(mktemp -d /tmp/start-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT
sizes=(1000 10000 40000)
for n in "${sizes[@]}"; do
  {
    printf '{"plugins": ["%s"], "devices": [\n' "$(realpath "$plugin")"
    for ((i = 0; i < n; i++)); do
      [[ $i -gt 0 ]] && printf ',\n'
      printf '{"type": "mirelo214k_2", "data_id": %d, "ip": "127.0.0.1", "port": 1, "colour": "red", "appSetting": {"b_mode": "0"}, "thresholdSetting": {}}' $((100000 + i))
    done
    printf ']}\n'
  } > "$dir/c$n.json"
done

now() { date +%s.%N; }
check_once() {  # seconds of one `devhost check`
  local t0 t1
  t0=$(now)
  "$devhost" check --config "$dir/c$1.json" --workdir "$dir" > /dev/null 2>&1 || true
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}
start_once() {  # seconds from exec to the "driving" line of a run
  local t0 t1 pid
  rm -f "$dir/h.db" "$dir/h.db-wal" "$dir/h.db-shm"
  t0=$(now)
  "$devhost" --config "$dir/c$1.json" --workdir "$dir" --history "$dir/h.db" \
    --period-ms 3600000 --status-every 0 2> "$dir/err" > /dev/null &
  pid=$!
  for ((k = 0; k < 12000; k++)); do
    grep -q 'driving' "$dir/err" 2>/dev/null && break
    sleep 0.01
  done
  t1=$(now)
  kill -TERM $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  echo "$t1 - $t0" | bc -l
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

for what in check start; do
  declare -A per=()
  for ((r = 0; r < reps; r++)); do
    order=("${sizes[@]}")
    (( r % 2 )) && order=(40000 10000 1000)
    for n in "${order[@]}"; do
      per[$n]+="$(${what}_once "$n") "
    done
  done
  printf '%s:\n' "$what"
  first=""
  for n in "${sizes[@]}"; do
    m=$(echo "${per[$n]}" | tr ' ' '\n' | grep . | median)
    us=$(echo "$m * 1000000 / $n" | bc -l)
    printf '  %6d devices: %7.3f s, %6.1f us a device\n' "$n" "$m" "$us"
    [[ -z $first ]] && first=$us
    last=$us
  done
  printf '  time per device, 40,000 against 1,000: %.2fx\n' "$(echo "$last / $first" | bc -l)"
  unset per
done
