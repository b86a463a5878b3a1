#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each for a bounded time.
#   scripts/fuzz.sh [seconds-per-target] [target-name...]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}; shift || true
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESK_FUZZ=ON -DVESK_TESTS=OFF -DVESK_BENCH=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(grep -ho 'add_executable(fuzz_[a-z0-9_]*' fuzz/*/CMakeLists.txt | sed 's/add_executable(//' | sort -u)
fi
cmake --build "$build" -j2 --target "${targets[@]}"
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"; mkdir -p "$corpus" "$build/artifacts"
  seeds=(); [ -d "fuzz/seeds/$t" ] && seeds=("fuzz/seeds/$t")
  # One input near the top of that size, made here rather than kept in git.
  if [ "$t" = fuzz_protocol_json ] && [ ! -e "$corpus/large_unknown_member" ]; then
    { printf '{"type":"x","z":['; yes '0,' | tr -d '\n' | head -c 9000000 || true; printf '0]}'; } \
      > "$corpus/large_unknown_member"
  fi
  echo "== $t (${secs}s)"
  # Inputs up to 9 MiB: past the 8 MiB frame limit the decoders must bound.
  # One such input takes about 50 s through every record with the sanitizers
  # and coverage on, so the hang limit is well above that.
  # Crashes and slow inputs are written under the build directory, not here.
  "$build/$t" -max_total_time="$secs" -max_len=9437184 -rss_limit_mb=2048 -timeout=180 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" \
    "$corpus" "${seeds[@]}"
done
