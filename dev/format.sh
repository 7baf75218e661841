#!/usr/bin/env bash
# Keeps every C++ file of ours in the layout .clang-format describes.
#   dev/format.sh          rewrites the files that differ
#   dev/format.sh --check  changes nothing; lists each file that differs and fails (what CI runs)
set -euo pipefail
cd "$(dirname "$0")/.."

format=clang-format-14
command -v "$format" >/dev/null || format=clang-format

mapfile -t files < <(git ls-files '*.h' '*.cpp')
if [[ ${1:-} == --check ]]; then
  "$format" --dry-run --Werror "${files[@]}"
else
  "$format" -i "${files[@]}"
fi
