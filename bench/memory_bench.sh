#!/usr/bin/env bash
# devhost's memory per device: every device polled on a 20 s period against 4 fieldsims with
# the meter profile, for 10 devices and for N (default 10,000), with history and events on;
# prints the resident size of each run after 25 s (VmRSS) and its peak (VmHWM, the set-up
# included), and the difference per device. WAIT=S measures after S seconds instead of 25.
# With 436 reads a round, two cores complete about 200 rounds a second against the four
# fieldsims: at 10,000 devices only part of them have completed a round after 25 s (the line
# says how many), and what the history keeps of a device's last record is there only for
# those; WAIT=240 sees every device through its first round.
#
# HEAPTRACK=1: the large run once more under heaptrack, killed (SIGKILL) at the same 25 s, so
# that what it still holds then is the steady state rather than the set-up's peak; the sites
# that hold the most are printed (heaptrack_print's "leaked" view: allocated, not freed by the
# kill), with the bytes a device of each. HEAPTRACK_OUT=FILE keeps the profile there.
# MALLOC_STATS=1: the allocator's own view of the large run at 25 s (glibc's malloc_stats,
# called through gdb): per arena the bytes taken from the system and those in use, the
# difference being what fragmentation holds.
# BASELINE=OTHER_BUILD_DIR: instead, REPS (default 9) repetitions of both builds, in an order
# that flips from one repetition to the next, and the median of the repetitions' ratios of bytes
# a device (this build / the other) with their interquartile range.
# Usage: bench/memory_bench.sh [BUILD_DIR] [N]
set -euo pipefail
build=${1:-build}
n=${2:-10000}
if [[ -n ${BASELINE:-} ]]; then
  one() { BASELINE= HEAPTRACK=0 MALLOC_STATS=0 "$0" "$1" "$n" | sed -n 's/.*: \([0-9]*\) bytes (.*/\1/p'; }
  ratios=()
  for ((r = 1; r <= ${REPS:-9}; r++)); do
    if ((r % 2)); then a=$(one "$build"); b=$(one "$BASELINE"); else b=$(one "$BASELINE"); a=$(one "$build"); fi
    ratios+=("$(echo "$a / $b" | bc -l)")
    printf 'repetition %d: %s bytes a device, baseline %s: %.3f\n' "$r" "$a" "$b" "${ratios[-1]}"
  done
  printf '%s\n' "${ratios[@]}" | sort -g | awk '{v[NR] = $1}
    function q(p,  i, f) { i = 1 + (NR - 1) * p; f = int(i); return v[f] + (i - f) * (v[f + 1 < NR ? f + 1 : NR] - v[f]) }
    END { printf "bytes a device, this build / baseline: median %.3f, interquartile range %.3f-%.3f over %d repetitions\n", q(0.5), q(0.25), q(0.75), NR }'
  exit 0
fi
dir=$(mktemp -d /tmp/memory-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT
ports=()
for k in 0 1 2 3; do
  : > "$dir/sim$k.out"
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
run() {  # "RSS HWM" in KiB of one run, after 25 s; $2: heaptrack to run under it
  config "$1" > "$dir/c.json"
  rm -f "$dir"/h.db*
  local pre=()
  [[ ${2:-} == heaptrack ]] && pre=(heaptrack -o "$dir/heap")
  "${pre[@]}" "$build/bin/devhost" --config "$dir/c.json" --workdir "$dir" --history "$dir/h.db" \
    --events "$dir/e.jsonl" --period-ms 20000 --threads 16 --status-every 0 \
    > /dev/null 2> "$dir/err" &
  local pid=$!
  sleep "${WAIT:-25}"
  local p=$pid
  [[ ${2:-} == heaptrack ]] && p=$(pgrep -P "$pid" -f bin/devhost | head -1)
  local rss hwm
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$p/status")
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$p/status")
  if [[ ${MALLOC_STATS:-0} == 1 && $1 == "$n" && -z ${2:-} ]]; then
    # malloc_stats writes to the process's standard error, which is $dir/err.
    : > "$dir/err"
    gdb -p "$p" -batch -ex 'call (void) malloc_stats()' > /dev/null 2>&1 || true
    cp "$dir/err" "$dir/malloc_stats"
  fi
  if [[ ${2:-} == heaptrack ]]; then
    kill -KILL "$p"
  else
    kill -TERM "$p"
  fi
  wait "$pid" 2>/dev/null || true
  local rounded
  rounded=$({ grep '"event":"record"' "$dir/e.jsonl" 2>/dev/null || true; } | grep -o '"device":[0-9]*' | sort -u | wc -l || true)
  echo "$rss $hwm $rounded"
}
read -r small small_hwm _ <<<"$(run 10)"
read -r large large_hwm rounded <<<"$(run "$n")"
per=$(echo "($large - $small) * 1024 / ($n - 10)" | bc -l)
peak=$(echo "($large_hwm - $small_hwm) * 1024 / ($n - 10)" | bc -l)
printf 'resident after %d s: 10 devices %d KiB, %d devices %d KiB: %.0f bytes (%.2f KiB) a device; peak %.2f KiB a device; %d of the %d devices had completed a round\n' \
  "${WAIT:-25}" "$small" "$n" "$large" "$per" "$(echo "$per / 1024" | bc -l)" "$(echo "$peak / 1024" | bc -l)" "$rounded" "$n"
if [[ -f $dir/malloc_stats ]]; then
  echo "malloc_stats of the $n-device run at 25 s:"
  awk '/^Arena|system bytes|in use bytes|Total \(incl. mmap\)|max mmap/' "$dir/malloc_stats"
fi
if [[ ${HEAPTRACK:-0} == 1 ]]; then
  run "$n" heaptrack > /dev/null
  file=
  for f in "$dir"/heap*.zst "$dir"/heap*.gz; do [[ -f $f ]] && file=$f && break; done
  if [[ -n ${HEAPTRACK_OUT:-} ]]; then cp "$file" "$HEAPTRACK_OUT"; fi
  heaptrack_print -f "$file" --flamegraph-cost-type leaked -F "$dir/held.txt" > /dev/null 2>&1
  # Each stack is put down to the innermost frame of the project's own code (devhost, the host
  # framework, the plug-in): what made the allocation, whatever library did the allocating.
  python3 - "$dir/held.txt" "$n" "$(dirname "$0")/.." <<'PY'
import collections, os, re, sys
held, n, top = sys.argv[1], int(sys.argv[2]), sys.argv[3]
own = set()
for d in ("tools", "host", "plugin"):
    for _, _, files in os.walk(os.path.join(top, d)):
        own.update(f for f in files if f.endswith((".cpp", ".h")))
sites = collections.Counter()
total = 0
for line in open(held):
    stack, _, cost = line.rstrip("\n").rpartition(" ")
    if not cost.isdigit():
        continue
    total += int(cost)
    frames = [f for f in stack.split(";") if f]
    site = "elsewhere: " + (frames[-1] if frames else "?")
    for f in reversed(frames):
        m = re.search(r"\(([^()]+\.(?:cpp|h))\)$", f)
        if m and m.group(1) in own:
            site = f.split("(")[0].strip() + " (" + m.group(1) + ")"
            break
    sites[site] += int(cost)
print(f"held at 25 s (heaptrack, the run killed then): {total / 1e6:.2f} MB, {total / n:.0f} bytes a device")
print("bytes a device, by the code that asked for them:")
for site, cost in sites.most_common(25):
    print(f"{cost / n:9.1f}  {site[:120]}")
PY
fi
