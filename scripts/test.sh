#!/usr/bin/env bash
# Installs what is needed, builds the agent and its tests with sanitizers, and runs every test.
# QX_SANITIZE=address (default: AddressSanitizer and UndefinedBehaviorSanitizer) or thread (ThreadSanitizer).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

sanitize="${QX_SANITIZE:-address}"
build="build/${sanitize}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)"
