#!/usr/bin/env bash
# Builds the agent in Release (no sanitizers, the build a packager would pick) into build/release and runs
# every benchmark of agent/bench: one line per row, "<work> | agent | peer | ratio | goal | met|MISSED",
# each followed by its details. Exits 1 when a goal is missed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build="build/release"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQX_SANITIZE=none >/dev/null
jobs="$(nproc)"
if [ "$jobs" -gt 6 ]; then
  jobs=6
fi
cmake --build "$build" -j "$jobs" --target launch_process_bench run_script_bench file_log_bench json_print_bench \
  parse_script_output_bench idle_pass_bench message_queue_load_bench

echo "== benchmarks on $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'))"
output="$(mktemp)"
trap 'rm -f "$output"' EXIT
for bench in run_script_bench launch_process_bench file_log_bench json_print_bench parse_script_output_bench \
  idle_pass_bench message_queue_load_bench; do
  "$build/agent/bench/$bench" | tee -a "$output"
done
cmake --build "$build" -j "$jobs" --target memory_flat_bench >/dev/null && (cd "$build" && ./agent/bench/memory_flat_bench --commands 1000 --runs 100) | tee -a "$output"
if grep -q "| MISSED$" "$output"; then
  exit 1
fi
