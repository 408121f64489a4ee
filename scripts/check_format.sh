#!/usr/bin/env bash
# Checks that every tracked C++ source is laid out as .clang-format says: names each file the format
# would change, with clang-format's own lines, and exits 1; exits 0 when there is none. Where a hand
# layout reads better, the file keeps it between "// clang-format off" and "// clang-format on".
set -euo pipefail
cd "$(dirname "$0")/.."

format="${CLANG_FORMAT:-clang-format-14}"
files=()
while IFS= read -r file; do
  # A tracked file removed in the working tree is no longer a source.
  if [ -f "$file" ]; then
    files+=("$file")
  fi
done < <(git ls-files '*.cpp' '*.h')
if [ "${#files[@]}" -eq 0 ]; then
  echo "check_format: no tracked sources found (run it inside the git checkout)" >&2
  exit 2
fi
report="$("$format" --style=file --dry-run "${files[@]}" 2>&1)" || true
if [ -n "$report" ]; then
  printf '%s\n' "$report"
  echo "check_format: $(printf '%s\n' "$report" | grep -c ': warning:') places in" \
    "$(printf '%s\n' "$report" | grep ': warning:' | cut -d: -f1 | sort -u | wc -l) files differ from" \
    ".clang-format; run: $format -i --style=file <file>" >&2
  exit 1
fi
echo "check_format: ${#files[@]} files as .clang-format lays them out"
