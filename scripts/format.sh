#!/usr/bin/env bash
# Formats the C++ sources with clang-format and the checked-in .clang-format.
#   scripts/format.sh          rewrites every file that drifts
#   scripts/format.sh --check  changes nothing; lists the files that drift
#                              and exits 1 if there is any
# The files are the C++ sources git knows (tracked or new, not ignored).
# Debian 12's clang-format 14 is the reference: other versions may format
# some constructs differently.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=fix
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

clang_format="${CLANG_FORMAT:-}"
if [ -z "$clang_format" ]; then
  if command -v clang-format-14 >/dev/null 2>&1; then
    clang_format=clang-format-14
  else
    clang_format=clang-format
  fi
fi
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "scripts/format.sh: $clang_format not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
version="$("$clang_format" --version)"
case "$version" in
  *"version 14."*) ;;
  *) echo "scripts/format.sh: warning: $version is not clang-format 14" >&2 ;;
esac

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard \
    -- '*.cc' '*.h' '*.cpp' '*.hpp')
else
  # Outside a git checkout: every C++ source but the build trees.
  mapfile -d '' files < <(find . -path ./build -prune -o -type f \
    \( -name '*.cc' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' \) -print0)
fi
existing=()
for file in "${files[@]}"; do
  [ -f "$file" ] && existing+=("$file")
done
if [ ${#existing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$mode" = fix ]; then
  "$clang_format" -i --style=file "${existing[@]}"
  exit 0
fi

# One run over every file; each drifting spot is reported as
# "file:line:col: error: code should be clang-formatted".
report="$("$clang_format" --style=file --dry-run -Werror "${existing[@]}" 2>&1)" && exit_code=0 || exit_code=$?
if [ "$exit_code" -ne 0 ]; then
  drifting="$(printf '%s\n' "$report" |
    sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)"
  if [ -z "$drifting" ]; then
    printf '%s\n' "$report" >&2
    exit "$exit_code"
  fi
  echo "Not formatted as .clang-format says (fix with scripts/format.sh):" >&2
  printf '%s\n' "$drifting" | sed 's/^/  /' >&2
  exit 1
fi
echo "All ${#existing[@]} C++ files are formatted."
