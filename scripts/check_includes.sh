#!/usr/bin/env bash
# Checks the library graph of the whole tree and that every file keeps to it (scripts/check_includes.py says
# the rules). Exits 1 naming each fault, one line each, 0 when there is none.
set -euo pipefail
# The Debian python3 that scripts/setup.sh installs: a version manager's wrapper first on PATH costs more
# to start than the check takes.
exec /usr/bin/python3 "$(dirname "$0")/check_includes.py" "$(cd "$(dirname "$0")/.." && pwd)"
