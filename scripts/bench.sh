#!/usr/bin/env bash
# Builds the agent in Release (no sanitizers, the build a packager would pick) into build/release
# (CMakePresets.json: release) and runs every benchmark of agent/bench, the idle agent's in its quick form
# (a 5-second window after the agent's 60-second countdown; scripts/idle_bench.sh runs the full one): one
# line per row, "<work> | agent | peer | ratio | goal | met|MISSED", each followed by its details. Exits 1
# when a goal is missed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build="build/release"
# Every benchmark of agent/bench with its arguments, one a line; a new benchmark gets a line here.
benchmarks=(
  "run_script_bench"
  "launch_process_bench"
  "script_output_memory_bench"
  "file_log_bench"
  "json_print_bench"
  "parse_script_output_bench"
  "idle_pass_bench"
  "message_queue_load_bench"
  "burst_hand_over_bench"
  "ended_runs_bench"
  "idle_agent_bench --seconds 5 --agent ${build}/agent/src/quorvex_agent"
  "memory_flat_bench --commands 1000 --runs 100 --agent ${build}/agent/src/quorvex_agent"
)

targets=()
for line in "${benchmarks[@]}"; do
  targets+=("${line%% *}")
done
cmake --preset release >/dev/null
jobs="$(nproc)"
if [ "$jobs" -gt 6 ]; then
  jobs=6
fi
cmake --build "$build" -j "$jobs" --target quorvex_agent "${targets[@]}"

# The idle agent talks to the test server on 127.0.0.1 only.
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy
echo "== benchmarks on $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'))"
output="$(mktemp)"
trap 'rm -f "$output"' EXIT
failed=0
for line in "${benchmarks[@]}"; do
  read -r -a command <<<"$line"
  status=0
  "${build}/agent/bench/${command[0]}" "${command[@]:1}" | tee -a "$output" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "${command[0]}: exit ${status}"
    failed=1
  fi
done
if grep -qw "MISSED" "$output"; then
  failed=1
fi
exit "$failed"
