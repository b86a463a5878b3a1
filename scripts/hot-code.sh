#!/usr/bin/env bash
# Writes src/cli/hot-code.ld, the list of the code an agent and a console
# run, which the link of vesk places together ahead of the rest. A
# long-running agent then keeps a few contiguous pages of code resident
# instead of pages scattered over the whole executable.
#
# Runs the demo (scripts/demo.sh --stay) with every vesk process under
# callgrind, then streams 16 MiB through it and waits out the agent's ping,
# takes the functions that ran, and names the input sections that hold them:
# a function's own section where the code was compiled with one section per
# function, else the whole archive member (OpenSSL's). Names that no longer
# exist match nothing and cost nothing; run this again after large changes.
#   bash scripts/hot-code.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
command -v valgrind >/dev/null || { echo "hot-code: needs valgrind (apt-get install valgrind)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-hot-code-XXXXXX")
demo=
cleanup() {
  if [ -n "$demo" ]; then
    kill -TERM "$demo" 2>/dev/null || true
    wait "$demo" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

profile="valgrind --tool=callgrind --demangle=no --callgrind-out-file=$work/cg.%p"
VESK_DEMO_WRAP=$profile bash scripts/demo.sh --stay "$build" >"$work/demo.log" 2>&1 &
demo=$!
for _ in $(seq 1200); do
  grep -q "Ctrl-C stops everything" "$work/demo.log" && break
  kill -0 "$demo" 2>/dev/null || { cat "$work/demo.log" >&2; echo "hot-code: the demo failed" >&2; exit 1; }
  sleep 0.5
done
# The demo's own line for running a command:
#   "  VESK_STATE_DIR=<dir> SSL_CERT_FILE=<ca> <vesk> exec --no-e2e <machine> uptime"
read -r state cert _ _ _ machine _ < <(grep -m1 "^  VESK_STATE_DIR=" "$work/demo.log")
echo 'head -c 16777216 /dev/zero' | env "$state" "$cert" $profile "$build/vesk" console "$machine" >/dev/null 2>>"$work/console.log"
sleep 40  # one ping each way on the agent's idle connection
kill -TERM "$demo"
wait "$demo" || true
demo=

crypto=$(sed -n 's/^OPENSSL_CRYPTO_LIBRARY:FILEPATH=//p' "$build/CMakeCache.txt")
ssl=$(sed -n 's/^OPENSSL_SSL_LIBRARY:FILEPATH=//p' "$build/CMakeCache.txt")
nm --defined-only "$build/vesk" >"$work/vesk.syms"
nm -A --defined-only "$crypto" "$ssl" >"$work/openssl.syms" 2>/dev/null || true

python3 - "$work" src/cli/hot-code.ld <<'EOF'
import glob, os, re, sys

work, out = sys.argv[1], sys.argv[2]
# What the agent ran comes first, then what only the console ran: the
# long-running process's code is the denser for it.
ran = {"agent": set(), "console": set()}
for path in glob.glob(os.path.join(work, "cg.*")):
    side = "console"
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("cmd:") and line.rstrip().endswith(" run"):
                side = "agent"
            m = re.match(r"c?fn=\(\d+\) (\S+)$", line)
            if m:
                ran[side].add(m.group(1))

# A function that ran, under every name at its address: a constructor's
# section bears one of its names and callgrind may report the other.
at = {}
with open(os.path.join(work, "vesk.syms")) as f:
    for line in f:
        p = line.split()
        if len(p) == 3 and p[1] in "tTwW":
            at.setdefault(p[0], []).append(p[2])

member = {}  # OpenSSL symbol -> "archive:member"
with open(os.path.join(work, "openssl.syms")) as f:
    for line in f:
        m = re.match(r"^(.*?\.a):([^:]+):\S* [tTwW] (\S+)$", line.rstrip("\n"))
        if m:
            member.setdefault(m.group(3), os.path.basename(m.group(1)) + ":" + m.group(2))

statements, placed = [], set()
for side in ("agent", "console"):
    code = set()
    for names in at.values():
        if any(n in ran[side] for n in names):
            code.update(names)
    group = sorted("*%s(.text)" % member[s] for s in code if s in member)
    group += sorted("*(.text.%s)" % s for s in code if s not in member)
    statements += [s for s in group if s not in placed]
    placed.update(group)
counts = {side: len(ran[side]) for side in ran}
if min(counts.values()) < 1000:
    sys.exit("hot-code: too few functions ran (%s); did the agent end cleanly?" % counts)
with open(out, "w") as f:
    f.write("/* Code an agent and a console run, placed ahead of the rest of .text:\n"
            "   the agent's first. Written by scripts/hot-code.sh; names that no\n"
            "   longer exist match nothing. */\n"
            "SECTIONS\n{\n  .text.hot_path :\n  {\n")
    for s in statements:
        f.write("    %s\n" % s)
    f.write("  }\n}\nINSERT BEFORE .text;\n")
print("hot-code: %d input sections in %s (functions that ran: %s)" % (len(statements), out, counts))
EOF
