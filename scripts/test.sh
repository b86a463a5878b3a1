#!/usr/bin/env bash
# Sets up and builds, builds everything again with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan) and runs every test there, then runs
# every test of the plain build; ends with ctest's summary of the plain build.
#   VESK_SANITIZE_PASS=OFF skips the sanitizer pass (a quick local run).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
jobs=$(nproc)

if [ "${VESK_SANITIZE_PASS:-ON}" != OFF ]; then
  # Lean: -O1 and little debug information, no benchmarks or fuzzers;
  # warnings are the plain build's job. Every sanitizer finding ends the test.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DVESK_SANITIZE=address,undefined -DVESK_BENCH=OFF -DVESK_FUZZ=OFF -DVESK_WERROR=OFF >/dev/null
  cmake --build build-asan -j"$jobs"
  (cd build-asan &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --output-on-failure -j"$jobs" --timeout 600)
fi

cd build
ctest --output-on-failure -j"$jobs" --timeout 300
