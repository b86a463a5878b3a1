#!/usr/bin/env bash
# Installs what the build needs (when missing), then configures and builds.
#   scripts/setup.sh [build-dir]      (default: build)
# Set VESK_WERROR=ON to treat warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

packages=(g++ cmake ninja-build pkg-config libboost1.81-dev libssl-dev libqrcodegencpp-dev
  libsqlite3-dev libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  ca-certificates hyperfine tinyproxy unicode-data openssl dash bash
  zbar-tools chromium chromium-driver python3-selenium openssh-server)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR="${VESK_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j"$(nproc)"
