#!/usr/bin/env bash
# Sets up the machine, builds the release preset and starts the launcher. With no display it
# starts Xvfb, runs the launcher there, saves a picture of the main window (the file name is
# printed; the picture is taken by halvoren-screenshot, a small developer tool built beside the
# launcher) and keeps running until interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"

launcher=build/release/src/halvoren-launcher
source scripts/processes.sh

# The tray icon needs a session bus; without one the launcher gets a private bus that ends with
# this script (and with it the accessibility services that the web view starts on it).
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    bus_info=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
    DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus_info")
    export DBUS_SESSION_BUS_ADDRESS
    bus_pid=$(sed -n 2p <<<"$bus_info")
    cleanup_bus() { kill "$bus_pid" 2>/dev/null || true; }
    trap 'cleanup; cleanup_bus' EXIT
fi

if [ -n "${DISPLAY:-}" ]; then
    "$launcher" "$@" &
    pids=($!)
    wait "${pids[0]}"
    exit $?
fi

# No display: a virtual one, its number chosen by Xvfb itself.
logs=build/release/run
mkdir -p "$logs"
rm -f "$logs/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$logs/display" >"$logs/xvfb.log" 2>&1 &
xvfb=$!
pids=("$xvfb")
number=
for _ in $(seq 1 100); do
    number=$(head -n 1 "$logs/display" 2>/dev/null || true)
    [ -n "$number" ] && break
    sleep 0.1
done
[ -n "$number" ] || { echo "Xvfb did not start (see $logs/xvfb.log)" >&2; exit 1; }
export DISPLAY=":$number" NO_AT_BRIDGE=1

"$launcher" "$@" &
launcher_pid=$!
pids=("$launcher_pid" "$xvfb")

# The picture waits for the window and then for the page to paint.
screenshot="$PWD/$logs/halvoren-launcher-window.png"
for _ in $(seq 1 100); do
    if build/release/src/halvoren-screenshot "$screenshot" "Halvoren Launcher" 2>/dev/null; then
        # A page that has not painted yet is one flat colour, a picture of a few kilobytes: on a
        # busy machine the first paint can take a while, so take it again until there is more.
        for _ in $(seq 1 15); do
            sleep 2
            build/release/src/halvoren-screenshot "$screenshot" "Halvoren Launcher"
            [ "$(stat -c %s "$screenshot")" -gt 20000 ] && break
        done
        echo "Screenshot of the main window: $screenshot"
        break
    fi
    kill -0 "$launcher_pid" 2>/dev/null || break
    sleep 0.2
done
echo "Halvoren Launcher runs on DISPLAY=$DISPLAY; press Ctrl+C to stop."
wait "$launcher_pid"
