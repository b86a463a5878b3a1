#!/usr/bin/env bash
# The operator pages' audit view with a large log: vesk-server with 200,000
# audit rows (one machine in 10,000 rare), the page fetched by curl with a
# signed-in session, against a static page of the same server as baseline;
# then the two query shapes for one machine's page straight in sqlite3 (a
# combined "all or one machine" filter against one statement per case).
#   bench/server/audit_page.sh [build-dir] [runs]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-40}
work=$(mktemp -d)
spid=
cleanup() {
  [ -n "$spid" ] && kill "$spid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
server="$build/vesk-server"
key=$("$server" add-api-key bench admin --data "$work/data" | tail -1)
"$server" serve --listen 127.0.0.1:0 --data "$work/data" 2>"$work/log" &
spid=$!
until grep -q "serving on" "$work/log"; do sleep 0.1; done
base=$(sed -n 's/.*serving on \([^ ]*\).*/\1/p' "$work/log")
sqlite3 "$work/data/vesk-server.db" <<'SQL'
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000)
INSERT INTO audit(ts, key_name, machine, command, source, sealed)
SELECT '2026-12-15T00:00:00Z', 'ops',
       CASE WHEN i % 10000 = 0 THEN 'rare' ELSE 'busy' || (i % 50) END,
       'echo ' || i, 'api:ops', 0 FROM n;
SQL
jar="$work/jar"
csrf=$(curl -s -c "$jar" "$base/ui/login" | sed -n 's/.*name="csrf" value="\([0-9a-f]*\)".*/\1/p')
curl -s -b "$jar" -c "$jar" -o /dev/null --data "csrf=$csrf&key=$key" "$base/ui/login"
fetch="curl -s -f -o /dev/null -b $jar"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/pages.json" \
  -n "login page (baseline)" "$fetch $base/ui/login" \
  -n "audit, newest page" "$fetch $base/ui/audit" \
  -n "audit, one rare machine" "$fetch $base/ui/audit?machine=rare" >/dev/null
db="$work/data/vesk-server.db"
hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/sql.json" \
  -n "sqlite3 start (baseline)" "sqlite3 $db \"SELECT 1;\"" \
  -n "combined filter" "sqlite3 $db \"SELECT * FROM audit WHERE id < 9223372036854775807 AND ('rare' = '' OR machine = 'rare') ORDER BY id DESC LIMIT 51;\"" \
  -n "one statement per case" "sqlite3 $db \"SELECT * FROM audit WHERE machine = 'rare' AND id < 9223372036854775807 ORDER BY id DESC LIMIT 51;\"" >/dev/null
python3 - "$work/pages.json" "$work/sql.json" <<'PY'
import json, statistics, sys
for path in sys.argv[1:]:
    for r in json.load(open(path))["results"]:
        q = statistics.quantiles(r["times"], n=4)
        print("%-28s median %7.2f ms  IQR %7.2f-%7.2f ms" %
              (r["command"], r["median"] * 1e3, q[0] * 1e3, q[2] * 1e3))
PY
