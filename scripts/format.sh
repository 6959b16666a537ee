#!/usr/bin/env bash
# Formats the project's C++ sources in place with clang-format (14, as Debian 12 ships it).
# With --check, lists the files that differ and exits 1 instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
if [[ ${1:-} == --check ]]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
