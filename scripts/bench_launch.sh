#!/usr/bin/env bash
# Launch benchmark (a developer tool, not a test). Builds the bench preset (optimised, no
# sanitizers, with the test hooks the timing needs) and a bare WebKitGTK window that shows the same
# built page (tools/bench_window.cpp says what it leaves out), then starts the two in turn, N times
# each (default 7), and times each start to the same moment: the document complete and the home
# view's hero in it. Prints each start, both medians, when each page's navigation started after
# its launch, and "launcher / bare window R". The goal (R <= 1.1) is reported, not enforced.
#
#     scripts/bench_launch.sh [--runs N]
#
# HALVOREN_BENCH_LAUNCHER may name another test build of the launcher (an older one, say) to time
# in place of the bench preset's.
#
# Runs on a private Xvfb display and session bus of its own, with HOME, the XDG folders and the
# launcher's data folder in $BENCH_DIR/launch (default ${TMPDIR:-/tmp}/halvoren-bench/launch), made
# afresh on every run. The launcher keeps its data between its starts, as a user's would.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

runs=7
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=${2:?--runs needs a number}; shift 2 ;;
        *) echo "usage: scripts/bench_launch.sh [--runs N]" >&2; exit 2 ;;
    esac
done
for tool in cmake ninja Xvfb dbus-daemon; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done

echo "==> building the bench preset"
cmake --preset bench >/dev/null
cmake --build --preset bench --target halvoren-launcher bench_window bench_launch >/dev/null

work=${BENCH_DIR:-${TMPDIR:-/tmp}/halvoren-bench}/launch
rm -rf "$work"
mkdir -p "$work/home" "$work/run" "$work/data"
chmod 700 "$work/run"
# The service's hosts are reached at a closed loopback port: the start-up checks fail at once and
# nothing leaves the machine.
hosts=()
for key in apiBase catalogBase; do
    host=$(sed -n "s|.*\"$key\": *\"https://\([^/\"]*\).*|\1|p" product.json)
    hosts+=("\"$host:443:127.0.0.1:9\"")
done
printf '{"dataDir":"%s","connectTo":[%s]}\n' "$work/data" "$(IFS=,; echo "${hosts[*]}")" \
    >"$work/config.json"

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work/run"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
number=
for _ in $(seq 1 100); do
    number=$(head -n 1 "$work/display" 2>/dev/null || true)
    [ -n "$number" ] && break
    sleep 0.1
done
[ -n "$number" ] || { echo "Xvfb did not start (see $work/xvfb.log)" >&2; exit 1; }
bus_info=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
pids+=("$(sed -n 2p <<<"$bus_info")")

export DISPLAY=":$number" NO_AT_BRIDGE=1
export DBUS_SESSION_BUS_ADDRESS
DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus_info")
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CACHE_HOME="$work/home/cache"
export XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
export HALVOREN_TEST_CONFIG="$work/config.json"
identifier=$(sed -n 's/.*"identifier": *"\([^"]*\)".*/\1/p' product.json)

echo "==> timing $runs starts of each (load: $(cut -d' ' -f1-3 /proc/loadavg))"
build=$root/build/bench/src
"$build/bench_launch" "${HALVOREN_BENCH_LAUNCHER:-$build/halvoren-launcher}" "$build/bench_window" \
    "$work/run/$identifier/instance.sock" "$work/programs.log" --runs "$runs"
echo "==> load after: $(cut -d' ' -f1-3 /proc/loadavg)"
