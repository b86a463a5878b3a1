#!/usr/bin/env bash
# Whole-process start-up: `vesk version` must stay cheap (nothing heavy at
# start). Usage: bench/process/startup.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
hyperfine -N -i --warmup 20 --runs 300 --export-json "$tmp/version.json" \
  "$build/vesk version" "$build/vesk help"
python3 - "$tmp/version.json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(f'{r["command"]}: median {r["median"]*1000:.2f} ms')
PY
