#!/usr/bin/env bash
# The whole system on one machine: sets up and builds, starts vesk-server on
# loopback with TLS (a throwaway CA made here; SSL_CERT_FILE points the
# clients at it) and a temporary data directory, enrolls a local agent with an
# API key, runs it, and shows the console's main verbs against it. Everything
# it starts is stopped on the way out, Ctrl-C included.
#   bash scripts/demo.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

bash scripts/setup.sh "$build"
vesk=$PWD/$build/vesk
server=$PWD/$build/vesk-server

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-demo-XXXXXX")
pids=()
cleanup() {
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

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
skip() { printf 'skipped: %s not in this build yet\n' "$*"; }
# Shows a command line, runs it and shows a failing status without stopping.
show() {
  local shown=("$@")
  case $1 in v) shown[0]=vesk ;; cs) shown[0]=vesk-server ;; esac
  printf '$ %s\n' "${shown[*]}"
  local rc=0
  "$@" || rc=$?
  [ "$rc" -eq 0 ] || printf '[exit %d]\n' "$rc"
  return 0
}
# Waits (at most a minute) until file $1 has a line matching $2.
wait_for_line() {
  for _ in $(seq 600); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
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
wait_for_line "$work/server.log" "serving on "
url=$(sed -n 's/.*serving on \(https:[^ ]*\).*/\1/p' "$work/server.log" | head -n1)
echo "control plane: $url (data in $data)"
cs() { "$server" "$@" --data "$data"; }
enroll_key=$(cs add-api-key fleet enroll | tail -n1)
console_key=$(cs add-api-key demo-admin console | tail -n1)
echo "made an enroll key (fleet) and a console key (demo-admin)"

step "Enroll this host with the API key (read from standard input)"
agent_dir=$work/agent
machine=demo-$(hostname -s | tr -c 'a-zA-Z0-9\n' '-' | head -c 30)
printf '$ vesk register --server %s --api-key - --name %s\n' "$url" "$machine"
printf '%s\n' "$enroll_key" |
  VESK_STATE_DIR=$agent_dir "$vesk" register --server "$url" --api-key - --name "$machine"

step "Run the agent"
VESK_STATE_DIR=$agent_dir "$vesk" run 2>"$work/agent.log" &
pids+=($!)
agent_pid=$!
for _ in $(seq 600); do
  grep -q "agent: connected to" "$work/agent.log" && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
if grep -q "agent: connected to" "$work/agent.log"; then
  grep "agent: connected to" "$work/agent.log" | head -n1
  agent_up=1
else
  cat "$work/agent.log"
  skip "the agent's connection loop (vesk run) is"
  agent_up=0
fi

# The console keeps its own state directory: console.json (as the setup
# wizard writes it) and its pins.
console_dir=$work/console
mkdir -p -m 0700 "$console_dir"
printf '{"server": "%s", "api_key": "%s"}\n' "$url" "$console_key" >"$console_dir/console.json"
chmod 0600 "$console_dir/console.json"
v() { VESK_STATE_DIR=$console_dir "$vesk" "$@"; }
console_ready() {
  local err
  err=$(v list 2>&1 >/dev/null) || true
  case $err in *"not available in this build yet"*) return 1 ;; esac
  return 0
}

step "The fleet"
if console_ready; then have_console=1; else have_console=0; fi
if [ "$have_console" = 1 ]; then
  show v list
else
  skip "the console verbs (vesk list, exec, console, audit) are"
  show cs machines
fi

if [ "$have_console" = 1 ] && [ "$agent_up" = 1 ]; then
  step "A command (sealed: the control plane relays what it cannot read; the first use pins the machine's key)"
  show v exec "$machine" uname -a

  step "A sealed command again: the key is pinned now, so no notice"
  show v exec --e2e "$machine" 'echo "sealed, from $(hostname)"'

  step "A plaintext command, which the audit log records word for word"
  show v exec --no-e2e "$machine" id -un

  step "A streamed line in the interactive console (input piped)"
  printf '$ printf %s | vesk console %s\n' "'uname -n; echo streamed\\n'" "$machine"
  printf 'uname -n; echo streamed\n' | v console "$machine" || printf '[exit %d]\n' $?

  step "A fleet policy that holds a command for an operator's approval"
  printf 'deny:uptime  # ask an operator first\n' >"$work/fleet-policy.txt"
  show cs set-policy "$work/fleet-policy.txt"
  printf '$ vesk exec --no-e2e %s uptime\n' "$machine"
  held_rc=0
  v exec --no-e2e "$machine" uptime 2>"$work/held.txt" || held_rc=$?
  cat "$work/held.txt"
  [ "$held_rc" -eq 0 ] || printf '[exit %d]\n' "$held_rc"
  id=$(sed -n 's/.*(approval \([0-9]*\)).*/\1/p' "$work/held.txt" | head -n1)
  if [ -n "$id" ]; then
    show cs pending
    show cs approve "$id"
    step "The approved command, run once"
    show v exec --no-e2e "$machine" uptime
  else
    echo "demo: the command was not held for approval"
  fi

  step "The audit log"
  show v audit
elif [ "$have_console" = 1 ]; then
  skip "the agent, and with it the commands,"
else
  step "Commands"
  skip "vesk exec (plaintext and sealed) is"
  skip "vesk console (streamed lines) is"
  skip "vesk exec, which the approval flow needs, is"
  step "The audit log, read on the control plane"
  show cs audit
fi

step "Done"
echo "stopping what the demo started; the temporary directory goes with it"
