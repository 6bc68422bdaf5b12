#!/usr/bin/env bash
# A soak with every output on: 50 devices every 100 ms against 5 fieldsims, the history, the
# events to a file, MQTT to a local mosquitto, the HTTP listener scraped every second (/metrics
# and /status.json). Every MINUTES/10 it samples devhost's resident size, its open descriptors
# and the sizes of the history and events files, then prints them as a table: a run that holds
# nothing it should not stays flat (the history grows by its records until its retention).
# Usage: bench/soak.sh [BUILD_DIR] [MINUTES]   (default build, 10)
set -euo pipefail
build=${1:-build}
minutes=${2:-10}
dir=$(mktemp -d /tmp/soak-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ports=()
for k in 0 1 2 3 4; do
  "$build/bin/fieldsim" --port 0 --profile meter > "$dir/sim$k.out" 2>/dev/null &
  pids+=($!)
  for ((w = 0; w < 500; w++)); do grep -q listening "$dir/sim$k.out" && break; sleep 0.01; done
  ports+=("$(sed -n 's/.*:\([0-9]*\)$/\1/p' "$dir/sim$k.out" | head -1)")
done
broker=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$broker" > "$dir/mosquitto.conf"
mosquitto -c "$dir/mosquitto.conf" > /dev/null 2>&1 &
pids+=($!)
http=$(free_port)
{
  printf '{"plugins": ["%s"], "devices": [\n' "$(realpath "$build/lib/mirelo214k_2.so")"
  for ((i = 0; i < 50; i++)); do
    [[ $i -gt 0 ]] && printf ',\n'
    printf '{"type": "mirelo214k_2", "data_id": %d, "ip": "127.0.0.1", "port": %d, "appSetting": {"b_mode": "0"}, "thresholdSetting": {}, "signals": [{"name": "voltage_a", "register": 182, "type": "u16", "scale": 0.1, "unit": "V"}, {"name": "energy", "register": 476, "type": "u32", "word_order": "high_first", "unit": "kWh"}]}' $((3000 + i)) "${ports[$((i % 5))]}"
  done
  printf ']}\n'
} > "$dir/soak.json"
sleep 0.5
"$build/bin/devhost" --config "$dir/soak.json" --workdir "$dir" --history "$dir/h.db" \
  --history-keep 2m --events "$dir/e.jsonl" --mqtt "mqtt://127.0.0.1:$broker" \
  --http "127.0.0.1:$http" --period-ms 100 --status-every 0 > /dev/null 2> "$dir/err" &
dh=$!
pids+=($dh)
( while kill -0 "$dh" 2>/dev/null; do
    curl -s -o /dev/null "http://127.0.0.1:$http/metrics" || true
    curl -s -o /dev/null "http://127.0.0.1:$http/status.json" || true
    sleep 1
  done ) &
pids+=($!)
step=$((minutes * 6))  # seconds between samples: ten samples
printf '%8s %12s %6s %14s %14s\n' "minute" "RSS KiB" "fds" "history bytes" "events bytes"
for ((k = 1; k <= 10; k++)); do
  sleep "$step"
  kill -0 "$dh" 2>/dev/null || { echo "devhost ended early:"; tail -5 "$dir/err"; exit 1; }
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$dh/status")
  fds=$(ls "/proc/$dh/fd" | wc -l)
  hist=$(cat "$dir"/h.db* 2>/dev/null | wc -c)
  ev=$(stat -c %s "$dir/e.jsonl")
  printf '%8.1f %12d %6d %14d %14d\n' "$(echo "$k * $step / 60" | bc -l)" "$rss" "$fds" "$hist" "$ev"
done
kill -TERM "$dh"
wait "$dh" || true
grep -E 'summary|schedule:|mqtt|events:' "$dir/err" | tail -5
