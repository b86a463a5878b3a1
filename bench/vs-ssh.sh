#!/usr/bin/env bash
# vesk (console -> vesk-server over TLS -> agent) beside a private OpenSSH
# server on 127.0.0.1, measured in one run, the two alternating:
#   - one-shot `true` round trip: vesk exec vs fresh ssh vs ssh through a warm
#     ControlMaster, and the floor `vesk version` + `sh -c true`;
#   - 200 commands at 8 in parallel (vesk exec vs ssh through the master);
#   - 1 GiB streamed to the console vs ssh with aes128-gcm and chacha20-poly1305;
#   - agent RSS idle (connected; after the runs above; after 10,000 more
#     commands, with the growth) vs one sshd session's RSS.
# Medians over rounds (each round runs the sides in alternating order), with
# min-max spread, and the ratios.
#   bash bench/vs-ssh.sh [build-dir] [rounds]
# Smaller runs: VESK_BENCH_STREAM_MIB (default 1024), VESK_BENCH_COMMANDS
# (default 10000).
# Both sides use the same key exchange: ssh is given curve25519, and vesk's
# three processes an OpenSSL configuration whose one setting is the TLS group
# list VESK_BENCH_TLS_GROUPS (default X25519). Set it empty to run vesk under
# the machine's own OpenSSL configuration instead (which may put slower
# groups, such as P-384, first).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/tls.sh
build=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
stream_mib=${VESK_BENCH_STREAM_MIB:-1024}
tls_groups=${VESK_BENCH_TLS_GROUPS-X25519}
burst=${VESK_BENCH_COMMANDS:-10000}
vesk=$build/vesk
server=$build/vesk-server
for tool in hyperfine /usr/sbin/sshd ssh openssl python3; do
  command -v "$tool" >/dev/null || { echo "vs-ssh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vesk-vs-ssh-XXXXXX")
chmod 0755 "$tmp"
pids=()
bench_user=
cleanup() {
  local pid
  [ -n "${ssh_master:-}" ] && ssh "${ssh_opts[@]}" -O exit "$ssh_host" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  [ -f "$tmp/sshd.pid" ] && kill -TERM "$(cat "$tmp/sshd.pid")" 2>/dev/null || true
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "$bench_user" ] && userdel "$bench_user" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

wait_for_line() {
  for _ in $(seq 600); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "vs-ssh: gave up waiting for \"$2\" in $1" >&2
  cat "$1" >&2
  return 1
}
load() { cut -d' ' -f1-3 /proc/loadavg; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# --- vesk: CA, control plane with TLS, an enrolled agent, a console ---------
bench_pki "$tmp"
bench_tls_groups "$tmp" "$tls_groups"
unset VESK_SERVER VESK_ORG VESK_POLICY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

"$server" serve --listen 127.0.0.1:0 --tls-cert "$tmp/tls.pem" --tls-key "$tmp/tls.key" \
  --data "$tmp/data" 2>"$tmp/server.log" &
pids+=($!)
wait_for_line "$tmp/server.log" "serving on "
url=$(sed -n 's/.*serving on \(https:[^ ]*\).*/\1/p' "$tmp/server.log" | head -n1)
enroll_key=$("$server" add-api-key bench enroll --data "$tmp/data" | tail -n1)
console_key=$("$server" add-api-key bench-console console --data "$tmp/data" | tail -n1)
machine=bench-local
printf '%s\n' "$enroll_key" |
  VESK_STATE_DIR=$tmp/agent "$vesk" register --server "$url" --api-key - --name "$machine" >/dev/null
VESK_STATE_DIR=$tmp/agent "$vesk" run 2>"$tmp/agent.log" &
agent_pid=$!
pids+=($agent_pid)
wait_for_line "$tmp/agent.log" "identity verified"
mkdir -p -m 0700 "$tmp/console"
printf '{"server": "%s", "api_key": "%s"}\n' "$url" "$console_key" >"$tmp/console/console.json"
chmod 0600 "$tmp/console/console.json"
export VESK_STATE_DIR=$tmp/console
"$vesk" exec --no-e2e "$machine" true || { echo "vs-ssh: vesk exec does not work" >&2; exit 1; }

# --- ssh: a private sshd with its own keys, curve25519, no shell rc files ----
# The login shell is dash (/bin/sh), which reads no start-up file when it
# runs a command, as the agent's own shell does; as root a throw-away user
# with that shell is made, otherwise the current user's shell is used.
mkdir -p /run/sshd
ssh_user=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  bench_user=veskbench$$
  useradd --home-dir "$tmp/home" --create-home --shell /bin/sh --password "*" "$bench_user"
  ssh_user=$bench_user
  ssh_home=$tmp/home
else
  ssh_home=$HOME
  echo "vs-ssh: not root; ssh logs in as $ssh_user with shell $(getent passwd "$ssh_user" | cut -d: -f7)"
fi
ssh-keygen -q -t ed25519 -N '' -f "$tmp/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$tmp/user_key"
cp "$tmp/user_key.pub" "$tmp/authorized_keys"
chmod 0644 "$tmp/authorized_keys"
ssh_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$tmp/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $ssh_port
HostKey $tmp/host_key
AuthorizedKeysFile $tmp/authorized_keys
KexAlgorithms curve25519-sha256
Ciphers aes128-gcm@openssh.com,chacha20-poly1305@openssh.com
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PrintMotd no
PermitUserEnvironment no
PidFile $tmp/sshd.pid
EOF
/usr/sbin/sshd -f "$tmp/sshd_config" -E "$tmp/sshd.log"
ssh_host=$ssh_user@127.0.0.1
ssh_opts=(-q -F /dev/null -i "$tmp/user_key" -p "$ssh_port" -o StrictHostKeyChecking=no
  -o UserKnownHostsFile=/dev/null -o KexAlgorithms=curve25519-sha256 -o Compression=no
  -o BatchMode=yes -o ControlPath="$tmp/cm.sock")
ssh "${ssh_opts[@]}" -o ControlMaster=no "$ssh_host" true || { echo "vs-ssh: ssh login failed" >&2; cat "$tmp/sshd.log" >&2; exit 1; }
ssh "${ssh_opts[@]}" -o ControlMaster=yes -o ControlPersist=yes -Nf "$ssh_host"
ssh_master=1
ssh "${ssh_opts[@]}" -o ControlMaster=no "$ssh_host" true  # through the master

# Each command line as hyperfine runs it (-N: no shell in between).
q() { printf '%q ' "$@"; }
ssh_fresh=$(q ssh "${ssh_opts[@]}" -o ControlMaster=no -o ControlPath=none "$ssh_host" true)
ssh_mux=$(q ssh "${ssh_opts[@]}" -o ControlMaster=no "$ssh_host" true)
vesk_exec=$(q "$vesk" exec --no-e2e "$machine" true)
vesk_sealed=$(q "$vesk" exec --e2e "$machine" true)
vesk_version=$(q "$vesk" version)
sh_true="sh -c true"
"$vesk" exec --e2e "$machine" true 2>/dev/null  # pin the key before timing
sleep 3  # idle: past the agent's trim of freed buffers
rss_start=$(rss_kib "$agent_pid")

echo "cores: $(nproc); TLS groups of vesk: ${tls_groups:-as the OpenSSL configuration of the machine says}"
echo "load average before: $(load)"
: >"$tmp/results.tsv"
# alternate <label> <runs> <command>... : `rounds` rounds, the order reversed
# every other round.
alternate() {
  local label=$1 runs=$2 i
  shift 2
  local fwd=("$@") rev=()
  for ((i = ${#fwd[@]} - 1; i >= 0; i--)); do rev+=("${fwd[i]}"); done
  for ((i = 0; i < rounds; i++)); do
    if ((i % 2 == 0)); then run_round "$label" "$runs" "${fwd[@]}"; else run_round "$label" "$runs" "${rev[@]}"; fi
  done
}

# run_round <label> <runs> <command>... : one hyperfine call; appends
# "label<TAB>command<TAB>median seconds" (keyed by the command's text, so the
# reversed rounds line up).
run_round() {
  local label=$1 runs=$2
  shift 2
  hyperfine -N --warmup 2 --runs "$runs" --output=null --export-json "$tmp/h.json" "$@" \
    >/dev/null 2>"$tmp/hyperfine.err" || { cat "$tmp/hyperfine.err" >&2; exit 1; }
  python3 - "$tmp/h.json" "$label" >>"$tmp/results.tsv" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(f"{sys.argv[2]}\t{r['command']}\t{r['median']}")
PY
}

echo "one-shot round trips..."
alternate rtt 20 "$vesk_exec" "$vesk_sealed" "$ssh_mux" "$ssh_fresh" "$vesk_version" "$sh_true"

echo "200 commands at 8 in parallel..."
par_vesk=$(q bash -c "seq 200 | xargs -P8 -I{} $vesk_exec >/dev/null")
par_ssh=$(q bash -c "seq 200 | xargs -P8 -I{} $ssh_mux >/dev/null")
alternate par 1 "$par_vesk" "$par_ssh"

echo "${stream_mib} MiB streamed..."
bytes=$((stream_mib * 1048576))
st_vesk=$(q bash -c "echo 'head -c $bytes /dev/zero' | $(q "$vesk" console "$machine") >/dev/null")
st_aes=$(q bash -c "$(q ssh "${ssh_opts[@]}" -o ControlMaster=no -o ControlPath=none -c aes128-gcm@openssh.com "$ssh_host" head -c "$bytes" /dev/zero) >/dev/null")
st_chacha=$(q bash -c "$(q ssh "${ssh_opts[@]}" -o ControlMaster=no -o ControlPath=none -c chacha20-poly1305@openssh.com "$ssh_host" head -c "$bytes" /dev/zero) >/dev/null")
# Every byte arrives (the console adds its banner and prompts), or the
# figures would time a stream cut short.
got=$(echo "head -c $bytes /dev/zero" | "$vesk" console "$machine" | wc -c)
[ "$got" -ge "$bytes" ] || { echo "vs-ssh: the vesk stream gave $got of $bytes bytes" >&2; exit 1; }
got=$(ssh "${ssh_opts[@]}" -o ControlMaster=no -o ControlPath=none "$ssh_host" head -c "$bytes" /dev/zero | wc -c)
[ "$got" -eq "$bytes" ] || { echo "vs-ssh: the ssh stream gave $got of $bytes bytes" >&2; exit 1; }
alternate stream 1 "$st_vesk" "$st_aes" "$st_chacha"
# The CPU time each vesk process spends on one more stream, which other load
# on the machine disturbs less than the wall time.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
server_cpu0=$(cpu_ticks "${pids[0]}")
agent_cpu0=$(cpu_ticks "$agent_pid")
console_cpu=$(bash -c "echo 'head -c $bytes /dev/zero' | $(q "$vesk" console "$machine") >/dev/null; times" | tail -n1)
server_cpu=$(($(cpu_ticks "${pids[0]}") - server_cpu0))
agent_cpu=$(($(cpu_ticks "$agent_pid") - agent_cpu0))

echo "memory..."
sleep 3  # idle: past the agent's trim of freed buffers
rss_idle=$(rss_kib "$agent_pid")
seq "$burst" | xargs -P8 -I{} "$vesk" exec --no-e2e "$machine" true >/dev/null
sleep 3
rss_after=$(rss_kib "$agent_pid")
# One sshd session: the processes serving the master connection (children of
# the listening sshd), summed.
sshd_pid=$(cat "$tmp/sshd.pid")
rss_sshd=0
for child in $(pgrep -P "$sshd_pid"); do
  rss_sshd=$((rss_sshd + $(rss_kib "$child")))
  for grandchild in $(pgrep -P "$child"); do rss_sshd=$((rss_sshd + $(rss_kib "$grandchild"))); done
done
echo "load average after: $(load)"

python3 - "$tmp/results.tsv" "$rounds" "$stream_mib" "$burst" "$rss_start" "$rss_idle" "$rss_after" "$rss_sshd" \
  "$server_cpu" "$agent_cpu" "$console_cpu" "$(getconf CLK_TCK)" "$vesk_exec" "$vesk_sealed" "$ssh_mux" "$ssh_fresh" "$vesk_version" "$sh_true" \
  "$par_vesk" "$par_ssh" "$st_vesk" "$st_aes" "$st_chacha" <<'PY'
import statistics, sys
(path, rounds, mib, burst, rss_start, rss_idle, rss_after, rss_sshd,
 server_cpu, agent_cpu, console_cpu, tck, v_exec, v_sealed, s_mux, s_fresh, v_version, sh_true,
 p_vesk, p_ssh, st_vesk, st_aes, st_chacha) = sys.argv[1:]
mib, burst = int(mib), int(burst)
by = {}
for line in open(path):
    label, cmd, t = line.rstrip("\n").split("\t")
    by.setdefault((label, cmd), []).append(float(t))
def stat(label, cmd):
    xs = by[(label, cmd)]
    return statistics.median(xs), min(xs), max(xs)
def ms(label, cmd):
    m, lo, hi = stat(label, cmd)
    return m * 1e3, f"{m*1e3:.1f} ms ({lo*1e3:.1f}-{hi*1e3:.1f})"
print(f"\nmedians over {rounds} rounds (min-max of the round medians)\n")
print("| measure | vesk | ssh | ratio vesk/ssh |")
print("|---|---|---|---|")
e, es = ms("rtt", v_exec)
se, ses = ms("rtt", v_sealed)
mx, mxs = ms("rtt", s_mux)
fr, frs = ms("rtt", s_fresh)
ve, _ = ms("rtt", v_version)
st, _ = ms("rtt", sh_true)
floor = ve + st
print(f"| one-shot `true`, plaintext | {es} | warm master {mxs} | {e/mx:.2f} |")
print(f"| one-shot `true`, plaintext | {es} | fresh {frs} | {e/fr:.2f} |")
print(f"| one-shot `true`, sealed | {ses} | warm master {mxs} | {se/mx:.2f} |")
print(f"| one-shot `true` vs the floor (`vesk version` {ve:.1f} ms + `sh -c true` {st:.1f} ms) | {e:.1f} ms | floor {floor:.1f} ms | {e/floor:.2f} (vs floor) |")
pv, pvl, pvh = stat("par", p_vesk)
ps, psl, psh = stat("par", p_ssh)
print(f"| 200 commands, 8 in parallel | {200/pv:.0f}/s ({200/pvh:.0f}-{200/pvl:.0f}) | master {200/ps:.0f}/s ({200/psh:.0f}-{200/psl:.0f}) | {ps/pv:.2f} (throughput) |")
sv, svl, svh = stat("stream", st_vesk)
for name, cmd in (("aes128-gcm", st_aes), ("chacha20-poly1305", st_chacha)):
    s, sl, sh = stat("stream", cmd)
    print(f"| {mib} MiB streamed to the console | {mib/sv:.0f} MiB/s ({mib/svh:.0f}-{mib/svl:.0f}) | {name} {mib/s:.0f} MiB/s ({mib/sh:.0f}-{mib/sl:.0f}) | {s/sv:.2f} (throughput) |")
r0, ri, ra, rs = int(rss_start), int(rss_idle), int(rss_after), int(rss_sshd)
print(f"| agent RSS idle, connected | {r0/1024:.1f} MiB | sshd session {rs/1024:.1f} MiB | {r0/rs:.2f} |")
print(f"| agent RSS idle, after the runs above | {ri/1024:.1f} MiB | sshd session {rs/1024:.1f} MiB | {ri/rs:.2f} |")
print(f"| agent RSS idle, after {burst} more commands | {ra/1024:.1f} MiB ({(ra-ri)/1024:+.1f} MiB) | sshd session {rs/1024:.1f} MiB | {ra/rs:.2f} |")
# `times` gives the children's user and system time as "0m1.234s 0m0.567s".
def seconds(t):
    m, sec = t.rstrip("s").split("m")
    return int(m) * 60 + float(sec)
cpu = {"vesk-server": int(server_cpu) / int(tck), "agent": int(agent_cpu) / int(tck),
       "console": sum(seconds(t) for t in console_cpu.split())}
print(f"\nCPU time for one {mib} MiB stream: " + ", ".join(f"{k} {v:.2f} s" for k, v in cpu.items())
      + f"; {sum(cpu.values()) * 1e3 / mib:.1f} ms per MiB in all")
PY
