#!/usr/bin/env bash
# Formats the C++ sources with the repository's style, or with --check lists the files that
# differ and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(find src tests tools \( -name '*.cpp' -o -name '*.hpp' \) -print | sort)
if [ "${1:-}" = "--check" ]; then
    clang-format-14 --dry-run --Werror "${files[@]}"
else
    clang-format-14 -i "${files[@]}"
fi
