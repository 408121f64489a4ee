#!/usr/bin/env bash
# Installs what is needed and builds the agent (optimised, with debug information, no sanitizers) with its
# tests and benchmarks into build/relwithdebinfo (CMakePresets.json: relwithdebinfo).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake --preset relwithdebinfo >/dev/null
cmake --build build/relwithdebinfo -j "$(nproc)"
