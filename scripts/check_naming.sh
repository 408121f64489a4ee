#!/usr/bin/env bash
# Checks the names of agent/src, agent/tests, agent/bench and agent/fuzz against .clang-tidy (the naming
# rules of docs/conventions.md): names each declaration whose name breaks them, with its file and line, and
# exits 1; exits 0 when there is none.
#
# clang-tidy reads the sources through compile databases that CMake writes without building anything: the
# naming preset for the sources, tests and benchmarks, and the naming-fuzz preset for the fuzz targets.
# Both put all the sources of a target into one unity source (a library, a test program, a support library:
# about 80 translation units where batches of eight or six made 130), since clang-tidy spends most of its
# time parsing the headers the sources share (the C++ library, GoogleTest, Boost, fmt); each benchmark and
# fuzz target is a file of its own. Only the naming check runs, and only the project's own files
# are reported (HeaderFilterRegex), so that the headers of the C++ library, GoogleTest, fmt and the rest
# are parsed but never named. QX_NAMING_JOBS sets how many clang-tidy runs go at once (one per processor);
# QX_NAMING_FILES, a regular expression, keeps the translation units whose paths match it (a quick look at
# a benchmark or a fuzz target; a source of a library or a test is read through its unity batch).
set -euo pipefail
cd "$(dirname "$0")/.."

tidy="${CLANG_TIDY:-clang-tidy-14}"
jobs="${QX_NAMING_JOBS:-$(nproc)}"
command -v "$tidy" >/dev/null || { echo "check_naming: $tidy is not installed (scripts/setup.sh)" >&2; exit 2; }
cmake --preset naming >/dev/null
cmake --preset naming-fuzz >/dev/null

# One database: everything of the naming tree and the fuzz targets' own sources of the other.
database=build/naming/check
mkdir -p "$database"
python3 - build/naming/compile_commands.json build/naming-fuzz/compile_commands.json \
  "$database/compile_commands.json" <<'PYTHON'
import json
import sys

main, fuzz, out = sys.argv[1:]
entries = json.load(open(main))
entries += [e for e in json.load(open(fuzz)) if "/agent/fuzz/" in e["file"]]
json.dump(entries, open(out, "w"))
PYTHON

# The biggest units first (a unity source by the sources it includes), so that the last one to finish is a
# small one rather than a whole test program started late.
files="$(python3 - "$database/compile_commands.json" <<'PYTHON' | grep -E -- "${QX_NAMING_FILES:-.}" || true
import json
import sys

def weight(path):
    if "/Unity/" not in path:
        return 1
    with open(path) as unit:
        return sum(line.startswith("#include") for line in unit)

files = [entry["file"] for entry in json.load(open(sys.argv[1]))]
print("\n".join(sorted(files, key=weight, reverse=True)))
PYTHON
)"
# A header is read by many batches and named by each of them: each finding is kept once. A source that
# clang cannot parse fails the check too, since its names went unchecked.
output="$(printf '%s\n' "$files" |
  xargs -P "$jobs" -n 1 "$tidy" -p "$database" --quiet 2>&1 || true)"
findings="$(printf '%s\n' "$output" | grep -E ': (warning|error): |^Error while processing' |
  sed "s|^$PWD/||" | sort -u || true)"
if [ -n "$findings" ]; then
  printf '%s\n' "$findings"
  echo "check_naming: $(printf '%s\n' "$findings" | grep -c ': warning: ') names break .clang-tidy's rules," \
    "$(printf '%s\n' "$findings" | grep -c ': error: ') errors; a name the system has always had goes" \
    "into .clang-tidy's exceptions" >&2
  exit 1
fi
echo "check_naming: $(printf '%s\n' "$files" | wc -l) translation units, every name as .clang-tidy says"
