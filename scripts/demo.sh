#!/usr/bin/env bash
# Sets up the machine, builds the test build (debug preset), starts the development service and
# the launcher pointed at it through HALVOREN_TEST_CONFIG. With no display it starts Xvfb and
# saves a picture of the main window, as scripts/run.sh does. Everything of the run lives in
# build/debug/demo and ends with the script (Ctrl+C).
#
#     scripts/demo.sh [--slow] [--rate-limit] [--launcher-update]
#
# The options go to the service: slow downloads, 429 answers to every sign-in, an offered update
# of the launcher itself.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset debug
cmake --build --preset debug -j "$(nproc)" --target halvoren-launcher halvoren-dev-service \
    halvoren-screenshot

bin=build/debug/src
demo=$PWD/build/debug/demo
rm -rf "$demo"
mkdir -p "$demo/run" "$demo/installer" "$demo/home"
chmod 700 "$demo/run"

source scripts/processes.sh

"$bin/halvoren-dev-service" --dir "$demo/service" "$@" >"$demo/service.json" 2>"$demo/service.err" &
service=$!
pids+=("$service")
await_first_line "$demo/service.json" "$service" "$demo/service.err" ||
    { echo "the development service did not start" >&2; exit 1; }

# A private session bus with an unlocked keyring of its own, so "Recordarme" works and no real
# keyring is touched; the tray icon lives on the same bus.
bus_info=$(HOME="$demo/home" dbus-daemon --session --fork --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus_info")
bus_pid=$(sed -n 2p <<<"$bus_info")
pids+=("$bus_pid")
mkdir -p "$demo/home/.local/share/keyrings"
printf demo | HOME="$demo/home" gnome-keyring-daemon --unlock --components=secrets >/dev/null
for _ in $(seq 1 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q "boolean true" && break
    sleep 0.1
done

export HALVOREN_TEST_CONFIG=$demo/service/config.json
export HALVOREN_FAKE_INSTALLER_DIR=$demo/installer  # the launcher's own update runs the stand-in
export XDG_RUNTIME_DIR=$demo/run NO_AT_BRIDGE=1

if [ -z "${DISPLAY:-}" ]; then
    rm -f "$demo/display"
    Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$demo/display" >"$demo/xvfb.log" 2>&1 &
    pids+=($!)
    number=
    for _ in $(seq 1 100); do
        number=$(head -n 1 "$demo/display" 2>/dev/null || true)
        [ -n "$number" ] && break
        sleep 0.1
    done
    [ -n "$number" ] || { echo "Xvfb did not start (see $demo/xvfb.log)" >&2; exit 1; }
    export DISPLAY=":$number"
    headless=1
fi

# The debug build's leak report would list the toolkit's own leaks at exit.
export ASAN_OPTIONS=detect_leaks=0
"$bin/halvoren-launcher" >"$demo/launcher.log" 2>&1 &
launcher=$!
pids=("$launcher" "${pids[@]}")

if [ -n "${headless:-}" ]; then
    screenshot=$demo/halvoren-launcher-demo.png
    for _ in $(seq 1 300); do
        if "$bin/halvoren-screenshot" "$screenshot" "Halvoren Launcher" 2>/dev/null; then
            for _ in $(seq 1 15); do
                sleep 2
                "$bin/halvoren-screenshot" "$screenshot" "Halvoren Launcher"
                [ "$(stat -c %s "$screenshot")" -gt 20000 ] && break
            done
            echo "Screenshot of the main window: $screenshot"
            break
        fi
        kill -0 "$launcher" 2>/dev/null || { cat "$demo/launcher.log" >&2; exit 1; }
        sleep 0.2
    done
fi

cat <<EOF

Halvoren Launcher (test build) runs on DISPLAY=$DISPLAY against the development service.
  Sign in (Mi cuenta): demo@halvoren.com / demo1234
  The e-mailed code is written to $demo/service/service.log
  (three wrong passwords bring the captcha; its answer is logged there too).
  "Buscar novedades" loads the signed catalog: Telar, Clientela (100 MB), Cuadrante and
  Arqueo install; the beta channel adds Telar and Cuadrante betas.
  kill -USR1 $service   publishes an update of Arqueo; kill -USR2 $service   slow downloads on/off
  Started applications are recorded in $demo/service/starts.log
Press Ctrl+C to stop.
EOF
wait "$launcher"
