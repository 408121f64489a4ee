#!/usr/bin/env bash
# Checks that every C++ source is laid out as .clang-format says: names each file the format would change,
# with clang-format's own lines, and exits 1; exits 0 when there is none. The sources are the tracked .cpp
# and .h files and the new ones under agent/ that git does not ignore, so a file is checked before it is
# added. Where a hand layout reads better, the file keeps it between "// clang-format off" and
# "// clang-format on"; an "off" with no "on" after it would hide the rest of the file, so it is refused.
# So are the things clang-format would not see: a carriage return (a file of CRLF lines is laid out as one
# of LF lines) and a .clang-format of a folder of agent/, which would replace the root's for that folder.
set -euo pipefail
cd "$(dirname "$0")/.."

format="${CLANG_FORMAT:-clang-format-14}"
files=()
while IFS= read -r -d '' file; do
  # A tracked file removed in the working tree is no longer a source.
  if [ -f "$file" ]; then
    files+=("$file")
  fi
done < <(git ls-files -z -- '*.cpp' '*.h'
         git ls-files -z --others --exclude-standard -- 'agent/*.cpp' 'agent/*.h')
if [ "${#files[@]}" -eq 0 ]; then
  echo "check_format: no tracked sources found (run it inside the git checkout)" >&2
  exit 2
fi

faults="$(
  find agent \( -name .clang-format -o -name _clang-format \) \
    -printf '%p: a style of its own; .clang-format at the root lays out every source\n'
  grep -l $'\r' -- "${files[@]}" |
    sed 's/$/: holds a carriage return; the sources end their lines with LF alone/' || true
  awk '
    function unclosed() {
      if (off) printf "%s:%d: \"clang-format off\" with no \"clang-format on\" after it\n", file, off_line
    }
    FNR == 1 { unclosed(); off = 0; file = FILENAME }
    /(\/\/|\/\*)[ \t]*clang-format[ \t]+off/ { off = 1; off_line = FNR }
    /(\/\/|\/\*)[ \t]*clang-format[ \t]+on/ { off = 0 }
    END { unclosed() }
  ' "${files[@]}"
)"
report="$("$format" --style=file --dry-run "${files[@]}" 2>&1)" || true
if [ -n "$faults" ]; then
  printf '%s\n' "$faults"
fi
if [ -n "$report" ]; then
  printf '%s\n' "$report"
  echo "check_format: $(printf '%s\n' "$report" | grep -c ': warning:') places in" \
    "$(printf '%s\n' "$report" | grep ': warning:' | cut -d: -f1 | sort -u | wc -l) files differ from" \
    ".clang-format; run: $format -i --style=file <file>" >&2
fi
if [ -n "$faults" ] || [ -n "$report" ]; then
  exit 1
fi
echo "check_format: ${#files[@]} files as .clang-format lays them out"
