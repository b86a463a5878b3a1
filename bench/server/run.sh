#!/usr/bin/env bash
# vesk-server holding N simulated agents over TLS (a separate load-generator
# process; each process here may hold at most 20,000 descriptors):
#   1. one-shot relay latency to one agent with 1 agent connected,
#   2. server RSS per idle agent and the same latency with N connected,
#   3. time for all N to reconnect after a server restart (the agents' own
#      jittered backoff, 2 s base).
#   bench/server/run.sh [build-dir] [N] [requests]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
n=${2:-10000}
requests=${3:-200}
work=$(mktemp -d)
spid=
gpid=
cleanup() {
  [ -n "$gpid" ] && kill "$gpid" 2>/dev/null || true
  [ -n "$spid" ] && kill "$spid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

waitfor() {  # file pattern seconds
  local end=$((SECONDS + $3))
  until grep -q "$2" "$1" 2>/dev/null; do
    [ $SECONDS -ge $end ] && { echo "timed out waiting for '$2' in $1" >&2; tail -5 "$1" >&2; exit 1; }
    sleep 0.2
  done
}
rss() { awk '/VmRSS/{print $2}' "/proc/$spid/status"; }
start_server() {  # port
  : > "$work/server.log"
  "$build/vesk-server" serve --listen "127.0.0.1:$1" --tls-cert "$work/cert.pem" \
    --tls-key "$work/key.pem" --data "$work/data" 2> "$work/server.log" &
  spid=$!
  waitfor "$work/server.log" "serving on" 60
}
hold() {  # n
  : > "$work/gen.log"
  "$build/server_loadgen" hold "wss://127.0.0.1:$port" "$1" > "$work/gen.log" 2>&1 &
  gpid=$!
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 2>/dev/null
"$build/server_loadgen" enroll "$work/data" "$n" > /dev/null
key=$("$build/vesk-server" add-api-key bench console --data "$work/data" | tail -1)

start_server 0
port=$(grep -o 'serving on https://127.0.0.1:[0-9]*' "$work/server.log" | grep -o '[0-9]*$')
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

hold 1
waitfor "$work/gen.log" "^connected 1 " 60
"$build/server_loadgen" latency "https://127.0.0.1:$port" "$key" "$requests" "$work/cert.pem" | sed 's/^/1 agent:    /'
base=$(rss)
kill "$gpid"; wait "$gpid" 2>/dev/null || true

hold "$n"
waitfor "$work/gen.log" "^connected $n " 600
echo "all $n connected after $(awk '/^connected/{print $3}' "$work/gen.log") s"
sleep 5
full=$(rss)
echo "server RSS: $base KiB with 1 agent, $full KiB with $n: $(( (full - base) * 1024 / n )) bytes per idle agent"
"$build/server_loadgen" latency "https://127.0.0.1:$port" "$key" "$requests" "$work/cert.pem" | sed "s/^/$n agents: /"

kill "$spid"; wait "$spid" 2>/dev/null || true
start_server "$port"
waitfor "$work/gen.log" "^reconnected $n " 300
echo "after a restart all $n reconnected within $(awk '/^reconnected/{print $3}' "$work/gen.log") s of the first drop"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
