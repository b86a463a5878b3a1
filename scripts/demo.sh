#!/usr/bin/env bash
# The whole system on one machine: sets up and builds, starts vesk-server on
# loopback with TLS (a throwaway CA made here; SSL_CERT_FILE points the
# clients at it) and a temporary data directory, enrolls a local agent with an
# API key, runs it, and shows the console's main verbs against it. Everything
# it starts is stopped on the way out, Ctrl-C included.
#   bash scripts/demo.sh [--stay] [build-dir]
# --stay: at the end, hold one more command for approval and keep everything
# running (for the approvals panel in a browser) until Ctrl-C.
# VESK_DEMO_WRAP: a command line put before every vesk run (the agent's and
# the console's), e.g. a profiler; scripts/hot-code.sh uses it.
set -euo pipefail
cd "$(dirname "$0")/.."
stay=0
if [ "${1:-}" = --stay ]; then stay=1; shift; fi
build=${1:-build}

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-demo-XXXXXX")
pids=()
cleanup() {
  trap '' INT TERM  # a second Ctrl-C does not cut the clean-up short
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    # A process that ignores the request for ten seconds is killed.
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "demo: interrupted"; exit 130' INT
trap 'exit 143' TERM

bash scripts/setup.sh "$build"
vesk=$PWD/$build/vesk
server=$PWD/$build/vesk-server
wrap=()
if [ -n "${VESK_DEMO_WRAP:-}" ]; then read -r -a wrap <<<"$VESK_DEMO_WRAP"; fi

failed=0
step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
# A command line as one would type it.
shown() {
  local out=() a
  for a in "$@"; do
    if [[ $a =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then out+=("$a"); else out+=("'${a//\'/\'\\\'\'}'"); fi
  done
  printf '$ %s\n' "${out[*]}"
}
# Shows a command line and runs it; a failure is shown and counted, and the
# demo goes on.
show() {
  local name=$1
  case $1 in v) name=vesk ;; cs) name=vesk-server ;; esac
  shown "$name" "${@:2}"
  local rc=0
  "$@" || rc=$?
  if [ "$rc" -ne 0 ]; then
    printf '[exit %d]\n' "$rc"
    failed=$((failed + 1))
  fi
  return 0
}
# Waits (at most a minute) until file $1 has a line matching $2 while process
# $3 (if given) runs.
wait_for_line() {
  for _ in $(seq 600); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    if [ -n "${3:-}" ] && ! kill -0 "$3" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "demo: gave up waiting for \"$2\" in $1:" >&2
  cat "$1" >&2
  return 1
}

step "A throwaway CA and a certificate for 127.0.0.1 and localhost"
pki=$work/pki
mkdir -p "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=vesk demo CA" -keyout "$pki/ca.key" -out "$pki/ca.pem" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  >"$pki/server.ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
  -CAcreateserial -days 1 -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null
export SSL_CERT_FILE=$pki/ca.pem
echo "CA: $SSL_CERT_FILE"

step "vesk-server on loopback with TLS"
data=$work/server-data
"$server" serve --listen 127.0.0.1:0 --tls-cert "$pki/server.pem" --tls-key "$pki/server.key" \
  --data "$data" 2>"$work/server.log" &
pids+=($!)
wait_for_line "$work/server.log" "serving on " "$!"
url=$(sed -n 's/.*serving on \(https:[^ ]*\).*/\1/p' "$work/server.log" | head -n1)
echo "control plane: $url (data in $data)"
cs() { "$server" "$@" --data "$data"; }
enroll_key=$(cs add-api-key fleet enroll | tail -n1)
console_key=$(cs add-api-key demo-admin console | tail -n1)
echo "made an enroll key (fleet) and a console key (demo-admin)"

step "Enroll this host with the API key (read from standard input)"
agent_dir=$work/agent
machine=demo-$(hostname -s | tr -c 'a-zA-Z0-9\n' '-' | head -c 30)
shown vesk register --server "$url" --api-key - --name "$machine"
printf '%s\n' "$enroll_key" |
  VESK_STATE_DIR=$agent_dir "${wrap[@]}" "$vesk" register --server "$url" --api-key - --name "$machine"

step "Run the agent"
VESK_STATE_DIR=$agent_dir "${wrap[@]}" "$vesk" run 2>"$work/agent.log" &
pids+=($!)
wait_for_line "$work/agent.log" "agent: connected to" "$!"
grep "agent: connected to" "$work/agent.log" | head -n1

# The console keeps its own state directory: console.json (as the setup
# wizard writes it) and its pins.
console_dir=$work/console
mkdir -p -m 0700 "$console_dir"
printf '{"server": "%s", "api_key": "%s"}\n' "$url" "$console_key" >"$console_dir/console.json"
chmod 0600 "$console_dir/console.json"
v() { VESK_STATE_DIR=$console_dir "${wrap[@]}" "$vesk" "$@"; }

step "The fleet"
show v list

step "A command (sealed: the control plane relays what it cannot read; the first use pins the machine's key)"
show v exec "$machine" uname -a

step "A sealed command again: the key is pinned now, so no notice"
show v exec --e2e "$machine" 'echo "sealed, from $(hostname)"'

step "A plaintext command, which the audit log records word for word"
show v exec --no-e2e "$machine" id -un

step "A streamed line in the interactive console (input piped)"
printf '$ printf %s | vesk console %s\n' "'uname -n; echo streamed\\n'" "$machine"
rc=0
printf 'uname -n; echo streamed\n' | v console "$machine" || rc=$?
[ "$rc" -eq 0 ] || { printf '[exit %d]\n' "$rc"; failed=$((failed + 1)); }

step "A fleet policy that holds a command for an operator's approval"
printf 'deny:uptime  # ask an operator first\n' >"$work/fleet-policy.txt"
show cs set-policy "$work/fleet-policy.txt"
wait_for_line "$work/agent.log" "agent: fleet exec policy installed"
# Exit status 3 and an approval id in the message: held, as meant.
hold() {
  shown vesk exec --no-e2e "$machine" uptime
  local rc=0
  v exec --no-e2e "$machine" uptime 2>"$work/held.txt" || rc=$?
  cat "$work/held.txt"
  printf '[exit %d]\n' "$rc"
  id=$(sed -n 's/.*(approval \([0-9]*\)).*/\1/p' "$work/held.txt" | head -n1)
  if [ "$rc" -ne 3 ] || [ -z "$id" ]; then
    echo "demo: the command was not held for approval"
    failed=$((failed + 1))
    return 1
  fi
}
if hold; then
  echo "(in a browser: the approvals panel at $url/ui/, signed in with an admin key;"
  echo " \`bash scripts/demo.sh --stay\` keeps everything up for that)"
  show cs pending
  show cs approve "$id"
  step "The approved command, run once"
  show v exec --no-e2e "$machine" uptime
fi

step "The audit log"
show v audit

if [ "$stay" = 1 ]; then
  step "Staying up: the approvals panel in a browser"
  admin_key=$(cs add-api-key demo-operator admin | tail -n1)
  hold || true
  port=${url##*:}
  answer=$(printf 'GET /ui/ HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' |
    openssl s_client -quiet -connect "127.0.0.1:$port" -CAfile "$SSL_CERT_FILE" 2>/dev/null |
    head -n1) || true
  case $answer in
  *" 404 "* | "") echo "this vesk-server has no pages under /ui/; approve with: vesk-server approve $id --data $data" ;;
  *)
    echo "open $url/ui/ in a browser on this host (the certificate is the demo's own CA:"
    echo "accept the warning or import $SSL_CERT_FILE) and sign in with this admin key:"
    echo "  $admin_key"
    ;;
  esac
  echo "then run the held command again:"
  echo "  VESK_STATE_DIR=$console_dir SSL_CERT_FILE=$SSL_CERT_FILE $vesk exec --no-e2e $machine uptime"
  echo "Ctrl-C stops everything."
  while kill -0 "${pids[0]}" 2>/dev/null; do sleep 1; done
  echo "demo: vesk-server ended"
  failed=$((failed + 1))
fi

step "Done"
if [ "$failed" -ne 0 ]; then
  echo "demo: $failed step(s) failed; stopping what the demo started"
  exit 1
fi
echo "stopping what the demo started; the temporary directory goes with it"
