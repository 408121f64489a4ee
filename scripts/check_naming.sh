#!/usr/bin/env bash
# Checks the names of agent/src, agent/tests, agent/bench and agent/fuzz against .clang-tidy (the naming
# rules of docs/conventions.md): names each declaration whose name breaks them, with its file and line, and
# exits 1; exits 0 when there is none.
#
# clang-tidy reads the sources through compile databases that CMake writes without building anything: the
# naming preset for the sources, tests and benchmarks, and the naming-fuzz preset for the fuzz targets.
# Both put all the sources of a target into one unity source (a library, a test program, a support library:
# about 65 translation units where batches of eight or six made 130), since clang-tidy spends most of its
# time parsing the headers the sources share (the C++ library, GoogleTest, Boost, fmt). The fuzz targets
# share one unit (below); each benchmark is a file of its own, since two of them define pthread_create. Only the naming check runs, and only the project's own files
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

# One database: everything of the naming tree and the fuzz targets' own sources of the other. The fuzz
# targets share one unit too, each one's entry point renamed (they all define LLVMFuzzerTestOneInput), with
# the definitions and include folders of them all. The biggest units come first (a unity source by the
# sources it includes), so that the last one to finish is a small one rather than a whole test program
# started late. QX_NAMING_FILES keeps a unit when its path or the path of a source it includes matches.
database=build/naming/check
mkdir -p "$database"
files="$(python3 - build/naming/compile_commands.json build/naming-fuzz/compile_commands.json \
  "$database" "${QX_NAMING_FILES:-.}" <<'PYTHON'
import json
import os
import re
import shlex
import sys

main, fuzz, folder, wanted = sys.argv[1:]


def members(path):
    if "/Unity/" not in path and not path.endswith("/fuzz_targets.cpp"):
        return [path]
    with open(path) as unit:
        return [line.split('"')[1] for line in unit if line.startswith("#include")]


entries = json.load(open(main))
targets = [e for e in json.load(open(fuzz)) if "/agent/fuzz/" in e["file"]]
entries += [e for e in targets if "_fuzzer.dir/" not in e["file"]]
fuzzers = [e for e in targets if "_fuzzer.dir/" in e["file"]]
if fuzzers:
    unit = os.path.abspath(os.path.join(folder, "fuzz_targets.cpp"))
    lines = ["// Every fuzz target of agent/fuzz in one unit, for scripts/check_naming.sh."]
    arguments = shlex.split(fuzzers[0]["command"])
    arguments = arguments[: arguments.index("-o")]
    for number, entry in enumerate(fuzzers):
        for argument in shlex.split(entry["command"]):
            if argument.startswith(("-D", "-I")) and argument not in arguments:
                arguments.insert(1, argument)
        for source in members(entry["file"]):
            lines += [f"#define LLVMFuzzerTestOneInput QxFuzzTarget{number}", f'#include "{source}"',
                      "#undef LLVMFuzzerTestOneInput"]
    with open(unit, "w") as out:
        out.write("\n".join(lines) + "\n")
    entries.append({"directory": fuzzers[0]["directory"], "file": unit,
                    "arguments": arguments + ["-c", unit]})
json.dump(entries, open(os.path.join(folder, "compile_commands.json"), "w"))
kept = [e["file"] for e in entries if any(re.search(wanted, p) for p in [e["file"]] + members(e["file"]))]
print("\n".join(sorted(kept, key=lambda path: len(members(path)), reverse=True)))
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
