#!/usr/bin/env bash
# Crash safety of the state files (a developer tool, not a test; ctest never runs it). The headless
# driver works against the development service (loopback HTTPS, signed catalog, installable
# packages) while a feeder sends it, every 10 to 30 ms, a mix of save_settings, refresh_catalog,
# install_app, uninstall_app and get_snapshot. After a random time it is killed with SIGKILL; the
# installers it started are let finish. Then every state file (settings.json, installations.json,
# catalog.signed.json) must be absent or a complete, strictly valid record (halvoren-state-check),
# and a fresh driver started on them must answer get_snapshot with what they hold. The data folder
# carries over from one iteration to the next.
#
#     scripts/crash_safety.sh [--iterations N] [--max-delay-ms MS] [--preset bench|debug]
#
# --iterations: kills (default 100); --max-delay-ms: the latest kill after the start (default
# 3000; each kill falls at a uniformly random time up to it); --preset: the build (default bench,
# optimised; debug has the sanitizers). Work files go to $CRASH_DIR (default
# ${TMPDIR:-/tmp}/halvoren-crash-safety), made afresh; the files of a failed iteration are kept
# under failures/ there. Prints a summary and exits 1 when a file was corrupt or a fresh start
# failed or showed other state.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

iterations=100
max_delay_ms=3000
preset=bench
usage="usage: scripts/crash_safety.sh [--iterations N] [--max-delay-ms MS] [--preset bench|debug]"
while [ $# -gt 0 ]; do
    case $1 in
        --iterations) iterations=${2:?--iterations needs a number}; shift 2 ;;
        --max-delay-ms) max_delay_ms=${2:?--max-delay-ms needs a number}; shift 2 ;;
        --preset) preset=${2:?--preset needs bench or debug}; shift 2 ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
done
case $preset in bench | debug) ;; *) echo "$usage" >&2; exit 2 ;; esac

echo "==> building the $preset preset"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target halvoren-driver halvoren-dev-service \
    halvoren-state-check >/dev/null
bin=$root/build/$preset/src

work=${CRASH_DIR:-${TMPDIR:-/tmp}/halvoren-crash-safety}
rm -rf "$work"
mkdir -p "$work/failures"

source scripts/processes.sh
driver_pid=
feeder_pid=
# Besides the service: the driver of an interrupted iteration, with the installers it started.
stop_driver() {
    [ -n "$feeder_pid" ] && kill "$feeder_pid" 2>/dev/null
    [ -n "$driver_pid" ] && kill -KILL -- "-$driver_pid" 2>/dev/null
    return 0
}
trap 'stop_driver; cleanup' EXIT

"$bin/halvoren-dev-service" --dir "$work/service" >"$work/service.json" 2>"$work/service.err" &
pids+=($!)
await_first_line "$work/service.json" "${pids[0]}" "$work/service.err" ||
    { echo "crash safety: the development service did not start" >&2; exit 1; }

# The service's configuration is the launcher's; the driver takes the same members but the data
# folder, which it gets on its command line (the service installs under it).
config=$work/service/config.json
data=$work/service/data
files=$data/com.halvoren.launcher
grep -v '^  "dataDir": ' "$config" >"$work/driver.json"
key=$(sed -nE 's/^  "releasePublicKey": "([^"]*)",?$/\1/p' "$config")
state_files=(settings.json installations.json catalog.signed.json)

pick() { local options=("$@"); printf '%s' "${options[RANDOM % ${#options[@]}]}"; }

# One command line; about half of them save the settings. The id is the command's letter and the
# number $1, so that the replies can be counted by command.
command_line() {
    local n=$1 roll=$((RANDOM % 100)) app
    app=$(pick arqueo cuadrante telar)
    if [ "$roll" -lt 45 ]; then
        printf '{"id":"s%d","cmd":"save_settings","args":{"theme":"%s","channel":"%s","checkOnStartup":%s,"closeToTray":%s,"companyId":%s}}\n' \
            "$n" "$(pick light dark system)" "$(pick stable beta)" "$(pick true false)" \
            "$(pick true false)" "$(pick null $RANDOM)"
    elif [ "$roll" -lt 60 ]; then
        printf '{"id":"r%d","cmd":"refresh_catalog"}\n' "$n"
    elif [ "$roll" -lt 75 ]; then
        printf '{"id":"i%d","cmd":"install_app","args":{"appId":"%s"}}\n' "$n" "$app"
    elif [ "$roll" -lt 85 ]; then
        printf '{"id":"u%d","cmd":"uninstall_app","args":{"appId":"%s"}}\n' "$n" "$app"
    else
        printf '{"id":"g%d","cmd":"get_snapshot"}\n' "$n"
    fi
}

feed() {
    local id=0
    while :; do
        id=$((id + 1))
        command_line "$id"
        sleep "0.0$((RANDOM % 3 + 1))"
    done
}

declare -A mid_write complete absent
for name in "${state_files[@]}"; do mid_write[$name]=0; complete[$name]=0; absent[$name]=0; done
declare -A answered
for letter in s r i u g; do answered[$letter]=0; done
corrupt=0
unread=0
mkfifo "$work/input"

for iteration in $(seq "$iterations"); do
    : >"$work/started"
    # A session of its own, so that the installers it starts can be waited for after the kill.
    setsid "$bin/halvoren-driver" --data-dir "$data" --config "$work/driver.json" \
        <"$work/input" >"$work/driver.out" 2>"$work/driver.err" &
    driver_pid=$!
    exec 3>"$work/input"
    feed >&3 2>/dev/null &
    feeder_pid=$!
    exec 3>&-
    delay_ms=$(((RANDOM * 32768 + RANDOM) % (max_delay_ms + 1)))
    sleep "$((delay_ms / 1000)).$(printf '%03d' $((delay_ms % 1000)))"
    kill -KILL "$driver_pid"
    wait "$driver_pid" 2>/dev/null || true
    kill "$feeder_pid" 2>/dev/null || true
    wait "$feeder_pid" 2>/dev/null || true
    feeder_pid=
    for _ in $(seq 600); do
        kill -0 -- "-$driver_pid" 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL -- "-$driver_pid" 2>/dev/null || true
    driver_pid=

    for letter in s r i u g; do
        found=$(grep -c "^{\"id\":\"$letter[0-9]*\",\"ok\"" "$work/driver.out" || true)
        answered[$letter]=$((answered[$letter] + found))
    done

    # A staging file written since the start: the kill fell inside that file's write.
    for name in "${state_files[@]}"; do
        staging=$files/${name%.json}.json.next
        if [ -n "$(find "$staging" -newer "$work/started" 2>/dev/null)" ]; then
            mid_write[$name]=$((mid_write[$name] + 1))
        fi
    done
    rm -rf "$work/after"
    mkdir "$work/after"
    for name in "${state_files[@]}"; do
        if [ -e "$files/$name" ]; then cp "$files/$name" "$work/after/"; fi
    done

    printf '%s\n' '{"id":1,"cmd":"get_snapshot"}' |
        timeout 120 "$bin/halvoren-driver" --data-dir "$data" --config "$work/driver.json" \
            >"$work/fresh.out" 2>"$work/fresh.err" || true
    grep '^{"id":1,' "$work/fresh.out" >"$work/fresh.line" || true
    status=0
    "$bin/halvoren-state-check" --files "$work/after" --release-key "$key" \
        --snapshot "$work/fresh.line" >"$work/check.txt" || status=$?
    if [ "$status" -gt 1 ]; then
        echo "crash safety: halvoren-state-check failed ($status)" >&2
        exit 1
    fi
    for name in "${state_files[@]}"; do
        case $(grep "^$name: " "$work/check.txt" | head -n 1) in
            "$name: complete") complete[$name]=$((complete[$name] + 1)) ;;
            "$name: absent") absent[$name]=$((absent[$name] + 1)) ;;
            *) corrupt=$((corrupt + 1)) ;;
        esac
    done
    if [ "$status" -eq 1 ]; then
        if grep '^problem: ' "$work/check.txt" | grep -vq ' is corrupt$'; then
            unread=$((unread + 1))
        fi
        kept=$work/failures/$iteration
        cp -r "$work/after" "$kept"
        cp "$work/check.txt" "$work/fresh.out" "$work/fresh.err" "$work/driver.out" "$kept/"
        echo "iteration $iteration (kill after $delay_ms ms):"
        sed 's/^/    /' "$work/check.txt"
    fi
    if [ $((iteration % 25)) -eq 0 ]; then
        echo "$iteration of $iterations kills: $corrupt corrupt files so far"
    fi
done

echo
echo "crash safety: $iterations iterations, kills at random up to $max_delay_ms ms after the start"
for name in "${state_files[@]}"; do
    printf '  %-20s complete %4d  absent %4d  kills inside its write %4d\n' "$name" \
        "${complete[$name]}" "${absent[$name]}" "${mid_write[$name]}"
done
echo "  successful replies before the kills: ${answered[s]} save_settings, ${answered[r]}" \
    "refresh_catalog, ${answered[i]} install_app, ${answered[u]} uninstall_app, ${answered[g]}" \
    "get_snapshot"
echo "  corrupt files: $corrupt"
echo "  fresh starts that failed or showed other state: $unread"
[ "$corrupt" -eq 0 ] && [ "$unread" -eq 0 ]
