#!/usr/bin/env bash
# Snapshot benchmark (a developer tool, not a test). Loads the headless driver with a catalog of
# 200 applications signed by the test signer and 500 installations whose executables exist, sends
# 200 get_snapshot calls one after the other and prints the median and the 99th percentile of the
# time from writing a call to reading its whole reply. The goals are reported, not enforced.
#
#     scripts/bench_snapshot.sh [--apps N] [--installations M] [--calls K]
#
# Works in $BENCH_DIR/snapshot (default ${TMPDIR:-/tmp}/halvoren-bench/snapshot), made afresh on
# every run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

args=()
while [ $# -gt 0 ]; do
    case $1 in
        --apps | --installations | --calls)
            args+=("$1" "${2:?$1 needs a number}"); shift 2 ;;
        *) echo "usage: scripts/bench_snapshot.sh [--apps N] [--installations M] [--calls K]" >&2
           exit 2 ;;
    esac
done
for tool in cmake ninja; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done

# Optimised, without sanitizers, with the test hooks the driver needs.
echo "==> building the bench preset"
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null

work=${BENCH_DIR:-${TMPDIR:-/tmp}/halvoren-bench}/snapshot
mkdir -p "$work"
trap 'rm -rf "$work/data" "$work/local"' EXIT
echo "==> timing get_snapshot (load: $(cut -d' ' -f1-3 /proc/loadavg))"
"$root/build/bench/src/bench_snapshot" "$root/build/bench/src/halvoren-driver" "$work" \
    "${args[@]}"
