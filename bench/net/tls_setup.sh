#!/usr/bin/env bash
# What one process pays to set up a TLS client, phase by phase (see
# tls_setup.cc), with the machine's OpenSSL: medians over fresh processes.
# Both sides use X25519 unless VESK_BENCH_TLS_GROUPS says otherwise (empty:
# the machine's own OpenSSL configuration).
#   bench/net/tls_setup.sh [runs] [library-dir]
# A library-dir holding another build's ld-linux-x86-64.so.2, libc.so.6,
# libssl.so.3 and libcrypto.so.3 runs the same program under them.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/tls.sh
runs=${1:-30}
libs=${2:-}
tls_groups=${VESK_BENCH_TLS_GROUPS-X25519}
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
c++ -std=c++20 -O2 -o "$tmp/tls_setup" bench/net/tls_setup.cc -lssl -lcrypto
bench_pki "$tmp"
bench_tls_groups "$tmp" "$tls_groups"
run=("$tmp/tls_setup")
[ -n "$libs" ] && run=("$libs/ld-linux-x86-64.so.2" --library-path "$libs" "$tmp/tls_setup")
for _ in $(seq "$runs"); do "${run[@]}" "$tmp/tls.pem" "$tmp/tls.key"; done >"$tmp/runs.tsv"
python3 - "$tmp/runs.tsv" <<'PY'
import statistics, sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
print(f"{rows[0][0]}, {len(rows)} processes, microseconds, median (min-max):")
for i, field in enumerate(rows[0][1:], start=1):
    name = field.split()[0]
    xs = [float(r[i].split()[1]) for r in rows]
    print(f"  {name:9} {statistics.median(xs):6.0f} ({min(xs):.0f}-{max(xs):.0f})")
PY
