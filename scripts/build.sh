#!/usr/bin/env bash
# Installs what is needed and builds the agent (optimised, no sanitizers) with its tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build="build/release"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_SANITIZE=none >/dev/null
cmake --build "$build" -j "$(nproc)"
