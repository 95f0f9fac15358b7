#!/usr/bin/env bash
# Sets up the machine, builds the release preset and starts the launcher.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
exec build/release/src/halvoren-launcher "$@"
