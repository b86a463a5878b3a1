#!/usr/bin/env bash
# Sets up and builds, then shows the program's first working slice.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
./build/vesk version
