#!/usr/bin/env bash
# Installs what is needed, builds the agent and its tests with sanitizers, and runs every test: first with
# AddressSanitizer and UndefinedBehaviorSanitizer (build/address), then with ThreadSanitizer (build/thread);
# last, the fuzz targets (built in build/address beside the tests) each run over their seed corpus and 30 s
# of fresh inputs, several at once. CMakePresets.json holds the two configurations (address, thread).
# QX_SANITIZE=address, QX_SANITIZE=thread or QX_SANITIZE=fuzz keeps one of the three runs; QX_TEST_JOBS sets
# how many tests run at once. Each step's start is stamped with the time, so that a slow one shows in the log.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# The library graph first: it takes a second and names any include that runs up the layers before the long
# builds start (ctest runs it again in each tree, as the test check_includes).
bash scripts/check_includes.sh
# The layout of every tracked source, as .clang-format says.
bash scripts/check_format.sh
# The names of the sources, tests, benchmarks and fuzz targets, as .clang-tidy says. It reads compile
# databases that CMake writes without building, so it too runs before the long builds and fails early;
# clang-tidy parses every batch once more, about 560 s of processor time.
bash scripts/check_naming.sh

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

run_with() {
  local sanitize="$1"
  local build="build/${sanitize}"
  echo "== $(date -u +%T) ${sanitize}: build into ${build}"
  cmake --preset "$sanitize" >/dev/null
  cmake --build "$build" -j "$(nproc)"
  echo "== $(date -u +%T) ${sanitize}: run every test"
  # Most tests spend their time waiting for children, timers and sockets rather than computing, so twice
  # as many tests as processors run at once; they wait for events, never for fixed times.
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$((${QX_TEST_JOBS:-$(nproc) * 2}))"
}

# Short runs that find a regression over the committed corpora; the long runs are made by hand with
# scripts/fuzz.sh. Fuzzing is bound by time, not work, so two runs per processor keep the wall time down.
fuzz_briefly() {
  echo "== $(date -u +%T) fuzz"
  QX_FUZZ_JOBS="${QX_FUZZ_JOBS:-$(($(nproc) * 2))}" bash scripts/fuzz.sh 30
}

case "${QX_SANITIZE:-both}" in
  both)
    run_with address
    run_with thread
    fuzz_briefly
    ;;
  address | thread)
    run_with "$QX_SANITIZE"
    ;;
  fuzz)
    fuzz_briefly
    ;;
  *)
    echo "QX_SANITIZE must be address, thread or fuzz, not '${QX_SANITIZE}'" >&2
    exit 2
    ;;
esac
echo "== $(date -u +%T) done"
