# Sourced by the scripts that start background programs: every pid added to `pids` is stopped
# and waited for when the script ends, however it ends.
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# await_first_line FILE PID ERRORS: waits up to 30 s for the background program PID to write a
# first line to FILE; fails, showing the file ERRORS, when it ends first or the time runs out.
await_first_line() {
    local _
    for _ in $(seq 300); do
        [ -s "$1" ] && return 0
        kill -0 "$2" 2>/dev/null || { cat "$3" >&2; return 1; }
        sleep 0.1
    done
    [ -s "$1" ]
}
