#!/usr/bin/env bash
# Builds the Release agent into build/release (CMakePresets.json: release) and runs the idle benchmark
# (agent/bench/idle_agent_bench.cpp): the agent in daemon mode against the test management server, idle,
# watched for 60 s (or the seconds given as the first argument): resident memory, CPU share of a core,
# context switches per second and per thread, each beside its goal. Takes about two minutes; never run by
# ctest (scripts/bench.sh runs it with a 5 s window). Exits 1 when a goal is missed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build="${QX_BENCH_BUILD:-build/release}"
jobs="$(nproc)"
if [ "$jobs" -gt 6 ]; then
  jobs=6
fi
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target quorvex_agent idle_agent_bench

unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy
bench="$build/agent/bench/idle_agent_bench"
"$bench" --seconds "${1:-60}" --agent "$build/agent/src/quorvex_agent"
