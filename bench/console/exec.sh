#!/usr/bin/env bash
# Whole `vesk exec m true` processes against a control plane on loopback that
# answers at once over TLS (ECDSA P-256), in --no-e2e mode (one request) and
# in auto mode (the e2epub request, then the command: two TLS connections),
# each against `vesk version` in the same run. Where the system has a default
# trust bundle, --no-e2e also runs with the CA found among the system's roots:
# in a hashed certificate directory (SSL_CERT_DIR, as ca-certificates keeps
# /etc/ssl/certs), and in a file of the whole bundle plus the CA
# (SSL_CERT_FILE), which is read whole at every start.
# Usage: bench/console/exec.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
tmp=$(mktemp -d)
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "${cp_pid:-}" ] && wait "$cp_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# A throw-away CA and a P-256 leaf for 127.0.0.1.
openssl ecparam -name prime256v1 -genkey -noout -out "$tmp/ca.key" 2>/dev/null
openssl req -x509 -new -key "$tmp/ca.key" -subj "/CN=bench CA" -days 1 -out "$tmp/ca.pem" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl ecparam -name prime256v1 -genkey -noout -out "$tmp/leaf.key" 2>/dev/null
openssl req -new -key "$tmp/leaf.key" -subj "/CN=127.0.0.1" -out "$tmp/leaf.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$tmp/leaf.ext"
openssl x509 -req -in "$tmp/leaf.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
  -days 1 -extfile "$tmp/leaf.ext" -out "$tmp/leaf.pem" 2>/dev/null

mkfifo "$tmp/in"
"$build/console_bench_cp" "$tmp/leaf.pem" "$tmp/leaf.key" < "$tmp/in" > "$tmp/url" &
cp_pid=$!
exec 3>"$tmp/in"  # the server runs until this closes
for _ in $(seq 100); do [ -s "$tmp/url" ] && break; sleep 0.1; done
url=$(head -n1 "$tmp/url")

mkdir -m 700 "$tmp/state"
printf '{"server": "%s", "api_key": "bench"}\n' "$url" > "$tmp/state/console.json"
chmod 600 "$tmp/state/console.json"
export VESK_STATE_DIR="$tmp/state" SSL_CERT_FILE="$tmp/ca.pem"
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy NO_PROXY no_proxy

"$build/vesk" exec --no-e2e m true  # fails loudly if the set-up is wrong
"$build/vesk" exec m true

roots=()
bundle=$(openssl version -d | sed 's/^OPENSSLDIR: "\(.*\)"$/\1/')/cert.pem
if [ -r "$bundle" ]; then
  mkdir "$tmp/certs"
  cp "$tmp/ca.pem" "$tmp/certs/$(openssl x509 -hash -noout -in "$tmp/ca.pem").0"
  cat "$bundle" "$tmp/ca.pem" > "$tmp/bundle.pem"
  roots=("env -u SSL_CERT_FILE SSL_CERT_DIR=$tmp/certs $build/vesk exec --no-e2e m true"
    "env SSL_CERT_FILE=$tmp/bundle.pem $build/vesk exec --no-e2e m true")
  ${roots[0]}
fi

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine -N --warmup 20 --runs "${RUNS:-300}" --export-json "$tmp/exec.json" \
  "$build/vesk version" "$build/vesk exec --no-e2e m true" "$build/vesk exec m true" "${roots[@]}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$tmp/exec.json" <<'PY'
import json, statistics, sys
res = json.load(open(sys.argv[1]))["results"]
def q(times, p):
    s = sorted(times); k = (len(s) - 1) * p; f = int(k)
    return s[f] + (s[min(f + 1, len(s) - 1)] - s[f]) * (k - f)
base = statistics.median(res[0]["times"])
for r in res:
    t = r["times"]
    m = statistics.median(t)
    print(f'{r["command"]}: median {m*1000:.3f} ms (IQR {q(t,.25)*1000:.3f}-{q(t,.75)*1000:.3f}), '
          f'{(m-base)*1000:+.3f} ms over `vesk version`')
PY
