#!/usr/bin/env bash
# The agent's main job in one command: installs what is needed, builds the Release agent and the test
# management server's driver into build/release (CMakePresets.json: release), then, in a new temporary folder, starts the test server
# on 127.0.0.1:22543 and `quorvex_agent console cfg=...`, sends one COMMAND (host name and kernel release
# as a row), prints the COMMAND and the agent's COMMAND_OUTPUT, stops the agent with SIGINT, checks that it
# exits with 0 and removes the folder. Nothing is written outside that folder and build/release.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build="${QX_DEMO_BUILD:-build/release}"
jobs="$(nproc)"
if [ "$jobs" -gt 6 ]; then
  jobs=6
fi
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target quorvex_agent qx_demo_driver

# The agent's proxy settings come from these variables; the demo talks to 127.0.0.1 only.
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy
"$build/agent/tests/qx_demo_driver" "$build/agent/src/quorvex_agent"
