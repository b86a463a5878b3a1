#!/usr/bin/env bash
# Stream relay of 1 GiB from the agent to a loopback TLS reader that decodes
# every stream_out, beside `ssh head -c 1G /dev/zero` (aes128-gcm) through a
# private sshd on 127.0.0.1 with its own keys, in the same run.
#   bench/agent/stream_vs_ssh.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-5}
tmp=$(mktemp -d)
mkdir -p /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$tmp/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$tmp/user_key"
cp "$tmp/user_key.pub" "$tmp/authorized_keys"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$tmp/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $tmp/host_key
AuthorizedKeysFile $tmp/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile $tmp/sshd.pid
Ciphers aes128-gcm@openssh.com
EOF
/usr/sbin/sshd -f "$tmp/sshd_config" -E "$tmp/sshd.log"
trap 'kill "$(cat "$tmp/sshd.pid")" 2>/dev/null; rm -rf "$tmp"' EXIT
ssh=(ssh -q -i "$tmp/user_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
  -o Compression=no -c aes128-gcm@openssh.com -p "$port" "$(id -un)@127.0.0.1")
"${ssh[@]}" true  # fail early when the login does not work

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine -N --warmup 1 --runs "$runs" --output=null --export-json "$tmp/ssh.json" \
  "${ssh[*]} head -c 1G /dev/zero" >/dev/null
"$build/agent_bench" --benchmark_filter=BM_StreamRelay/1073741824 --benchmark_repetitions="$runs" \
  --benchmark_format=json --benchmark_out="$tmp/agent.json" >/dev/null
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$tmp/ssh.json" "$tmp/agent.json" <<'PY'
import json, statistics, sys
gib = 1 << 30
ssh = [gib / t / 1e6 for t in json.load(open(sys.argv[1]))["results"][0]["times"]]
agent = [b["bytes_per_second"] / 1e6 for b in json.load(open(sys.argv[2]))["benchmarks"]
         if b.get("run_type") == "iteration"]
for name, xs in (("ssh aes128-gcm", ssh), ("agent stream relay", agent)):
    print(f"{name}: median {statistics.median(xs):.0f} MB/s (min {min(xs):.0f}, max {max(xs):.0f}, n={len(xs)})")
print(f"ratio agent/ssh: {statistics.median(agent) / statistics.median(ssh):.2f}")
PY
