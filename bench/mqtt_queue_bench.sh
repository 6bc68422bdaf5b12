#!/usr/bin/env bash
# devhost's resident size while its MQTT broker never comes: 50 devices (no named signals, so
# each round is about 9 KB of register JSON) polled every 100 ms against one fieldsim, for S
# seconds (default 60), first without --mqtt, then with --mqtt at a port nobody listens on and
# --mqtt-queue-bytes B (default 16M). Prints the resident size sampled every second (the last
# and the largest) of both runs, their difference beside the bound, and the summary's queue
# peak and drops.
# Usage: bench/mqtt_queue_bench.sh [BUILD_DIR] [SECONDS] [QUEUE_BYTES]
set -euo pipefail
build=${1:-build}
seconds=${2:-60}
bound=${3:-16M}
dir=$(mktemp -d /tmp/mqtt-queue-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT
"$build/bin/fieldsim" --port 0 --max-seconds $((seconds * 3 + 60)) > "$dir/sim.out" 2>/dev/null &
pids+=($!)
for ((w = 0; w < 500; w++)); do grep -q listening "$dir/sim.out" && break; sleep 0.01; done
port=$(sed -n 's/.*:\([0-9]*\)$/\1/p' "$dir/sim.out" | head -1)
{
  printf '{"plugins": ["%s"], "period_ms": 100, "devices": [\n' "$(realpath "$build/lib/mirelo214k_2.so")"
  for ((i = 0; i < 50; i++)); do
    [[ $i -gt 0 ]] && printf ',\n'
    printf '{"type": "mirelo214k_2", "data_id": %d, "ip": "127.0.0.1", "port": %d, "appSetting": {"b_mode": "0"}, "thresholdSetting": {}}' $((1 + i)) "$port"
  done
  printf ']}\n'
} > "$dir/c.json"
# A port that nothing listens on: bound once by python to learn a free one, then closed.
nowhere=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

run() {  # prints "last max" resident KiB
  rm -f "$dir"/h.db*
  "$build/bin/devhost" --config "$dir/c.json" --workdir "$dir" --history "$dir/h.db" \
    --history-sync normal --status-every 0 "$@" > /dev/null 2> "$dir/err" &
  local pid=$! max=0 rss=0
  for ((s = 0; s < seconds; s++)); do
    sleep 1
    rss=$(awk '/VmRSS/{print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    ((rss > max)) && max=$rss
  done
  kill -TERM "$pid"
  wait "$pid" || true
  echo "$rss $max"
}
read -r base_last base_max < <(run)
read -r mqtt_last mqtt_max < <(run --mqtt "mqtt://127.0.0.1:$nowhere" --mqtt-queue 1000000 \
  --mqtt-queue-bytes "$bound")
printf 'without --mqtt: resident %d KiB at the end, %d KiB at most\n' "$base_last" "$base_max"
printf 'broker away, --mqtt-queue-bytes %s: resident %d KiB at the end, %d KiB at most\n' \
  "$bound" "$mqtt_last" "$mqtt_max"
printf 'difference at most: %d KiB\n' $((mqtt_max - base_max))
grep -o 'mqtt: [0-9]* message(s) published.*' "$dir/err" || true
