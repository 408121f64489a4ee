#!/usr/bin/env bash
# Installs every Debian package that the agent's build and tests need.
# Quick and silent when everything is already there; runs as root without a terminal.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libfmt-dev nlohmann-json3-dev libboost-dev libboost-system-dev
  libssl-dev uuid-dev libgtest-dev libgmock-dev
  zip unzip curl python3 openssl procps tzdata strace tinyproxy-bin iproute2
  # The peer of the log benchmark (agent/bench); the agent itself does not use it.
  libspdlog-dev
  # clang builds the AddressSanitizer tests and, with libFuzzer, the fuzz targets (agent/fuzz); g++ the rest.
  clang libfuzzer-14-dev
  # lld links the programs of the two test trees (CMakePresets.json), in about a third of ld's time.
  lld
  # The layout check of the sources (scripts/check_format.sh).
  clang-format-14
  # The naming check of the sources (scripts/check_naming.sh).
  clang-tidy-14
)

# One dpkg-query for all of them: the test command runs this script more than once, and a query per package
# took about ten seconds.
declare -A installed=()
while read -r name want ok state; do
  if [ "$want $ok $state" = "install ok installed" ]; then
    installed[$name]=1
  fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  if [ -z "${installed[$p]:-}" ]; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq </dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
