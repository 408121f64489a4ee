#!/usr/bin/env bash
# Builds the libFuzzer targets of agent/fuzz with clang (AddressSanitizer, UndefinedBehaviorSanitizer) in the
# address tree beside the tests (build/address, CMakePresets.json: address) and runs each over its seed
# corpus (agent/fuzz/corpus/<target>) and then on fresh inputs for the given number of seconds (default
# 600). Prints one line per target: executions, coverage (edges and features), inputs kept, and the outcome. Exits 1 when any target found a crash, hang, leak or memory
# blow-up; its input is in build/fuzz/findings/.
#
#   scripts/fuzz.sh [seconds]
#
# Environment:
#   QX_FUZZ_TARGETS  targets to run, separated by blanks (default: all)
#   QX_FUZZ_JOBS     targets run at once (default: the number of processors)
#   QX_BUILD_JOBS    parallel compiler runs of the build (default: the number of processors)
# Inputs found on the way are kept in build/fuzz/corpus/<target> and used again by the next run; copy the
# ones worth keeping into agent/fuzz/corpus/<target> by hand.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-600}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds]" >&2
  exit 2
fi

bash scripts/setup.sh

# The longest input of each target: long enough for what the parser meets in real life, short enough to
# keep the executions per second up.
declare -A max_len=(
  [json_fuzzer]=16384
  [tls_line_framing_fuzzer]=8192
  [proxy_url_fuzzer]=1024
  [proxy_connect_reply_fuzzer]=8192
  [script_output_fuzzer]=8192
  [schedule_fuzzer]=1200
  [package_version_fuzzer]=1024
  [server_line_fuzzer]=8192
  [stored_document_fuzzer]=8192
  [system_file_fuzzer]=8192
  [dump_request_fuzzer]=2048
  [download_manager_fuzzer]=4096
  [server_certificate_fuzzer]=4096
  [run_script_parameters_fuzzer]=2048
  [deploy_update_command_fuzzer]=1024
  [self_update_package_fuzzer]=4096
)
targets="${QX_FUZZ_TARGETS:-$(printf '%s\n' "${!max_len[@]}" | sort | tr '\n' ' ')}"
for target in $targets; do
  if [ -z "${max_len[$target]:-}" ]; then
    echo "unknown fuzz target '${target}'" >&2
    exit 2
  fi
done

tree=build/address
echo "== fuzz: build into ${tree}"
cmake --preset address >/dev/null
# shellcheck disable=SC2086
cmake --build "$tree" -j "${QX_BUILD_JOBS:-$(nproc)}" --target $targets
# What the runs leave (logs, the inputs found, the corpora that grow) stays in a folder of its own, apart from
# the build.
build=build/fuzz

# The targets keep their files in a scratch folder below TMPDIR; a memory-backed one spares the disk
# the many small writes of the stored-document and server-line targets.
if [ -z "${QX_FUZZ_TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ] &&
  [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 262144 ]; then
  QX_FUZZ_TMPDIR=/dev/shm
fi
# libFuzzer ends a timed run without the exit handlers that remove the targets' scratch folders: they all
# go below one folder of this run, removed here.
scratch="$(mktemp -d "${QX_FUZZ_TMPDIR:-${TMPDIR:-/tmp}}/qx_fuzz_run.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

logs="${build}/logs"
findings="${build}/findings"
mkdir -p "$logs" "$findings"

run_target() {
  local target="$1"
  local work="${build}/corpus/${target}"
  mkdir -p "$work"
  # New inputs go into the first folder; the committed seeds are only read.
  "${tree}/agent/fuzz/${target}" "$work" "agent/fuzz/corpus/${target}" \
    -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=5 -rss_limit_mb=512 \
    -artifact_prefix="${findings}/${target}-" -print_final_stats=1 >"${logs}/${target}.log" 2>&1
}

report_target() {
  local target="$1" status="$2"
  local log="${logs}/${target}.log"
  local executions coverage features corpus outcome
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  coverage="$( (grep -o 'cov: [0-9]*' "$log" || true) | tail -n 1 | cut -d' ' -f2)"
  features="$( (grep -o 'ft: [0-9]*' "$log" || true) | tail -n 1 | cut -d' ' -f2)"
  corpus="$( (grep -o 'corp: [0-9]*' "$log" || true) | tail -n 1 | cut -d' ' -f2)"
  if [ "$status" -eq 0 ]; then
    outcome="ok"
  else
    outcome="FOUND: $(grep -m1 -E 'ERROR: |runtime error|exiting' "$log" || echo "exit ${status}")"
    outcome="${outcome} (input: $( (grep -o "${findings}/[^ ]*" "$log" || true) | tail -n 1); log: ${log})"
  fi
  printf '%-28s executions %-10s coverage %-6s features %-7s inputs %-6s %s\n' "$target" "${executions:-?}" \
    "${coverage:-?}" "${features:-?}" "${corpus:-?}" "$outcome"
}

echo "== fuzz: run each target for ${seconds} s, ${QX_FUZZ_JOBS:-$(nproc)} at a time"
declare -A job_target=()
declare -A job_status=()
for target in $targets; do
  while [ "${#job_target[@]}" -ge "${QX_FUZZ_JOBS:-$(nproc)}" ]; do
    finished=""
    status=0
    wait -n -p finished "${!job_target[@]}" || status=$?
    job_status[${job_target[$finished]}]=$status
    unset "job_target[$finished]"
  done
  run_target "$target" &
  job_target[$!]="$target"
done
for pid in "${!job_target[@]}"; do
  status=0
  wait "$pid" || status=$?
  job_status[${job_target[$pid]}]=$status
done

failed=0
for target in $targets; do
  report_target "$target" "${job_status[$target]}"
  if [ "${job_status[$target]}" -ne 0 ]; then
    failed=1
  fi
done
exit "$failed"
