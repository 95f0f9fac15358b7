#!/usr/bin/env bash
# Download benchmark (a developer tool, not a test). Serves one package of random bytes, signed
# with the test signer, from the loopback HTTPS test server and measures side by side:
#   launcher      install_app through the headless driver, from the command to its reply: the
#                 ranged download with SHA-256 and signature digests, the flush to disk and the
#                 checks (the installer stand-in exits at once)
#   curl          curl -o of the same file from the same server
#   curl+hashes   curl, then sha256sum, then b2sum of the file
# and prints MB/s (10^6 bytes per second) for each, the ratios and the driver's peak resident
# memory. The goals are reported, not enforced.
#
#     scripts/bench_download.sh [--size MIB] [--rounds N]
#
# --size: package size in MiB (default 1024); --rounds: measurements of each (default 3; the
# median is reported). The package is made once and kept in $BENCH_DIR (default
# ${TMPDIR:-/tmp}/halvoren-bench); everything else there is made afresh on every run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

size_mib=1024
rounds=3
while [ $# -gt 0 ]; do
    case $1 in
        --size) size_mib=${2:?--size needs a number of MiB}; shift 2 ;;
        --rounds) rounds=${2:?--rounds needs a number}; shift 2 ;;
        *) echo "usage: scripts/bench_download.sh [--size MIB] [--rounds N]" >&2; exit 2 ;;
    esac
done
for tool in cmake ninja curl sha256sum b2sum awk; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done

# Optimised, without sanitizers, with the test hooks the driver needs.
echo "==> building the bench preset"
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
driver=$root/build/bench/src/halvoren-driver
server=$root/build/bench/src/bench_server
ca=$root/tests/fixtures/tls/test-ca.pem

work=${BENCH_DIR:-${TMPDIR:-/tmp}/halvoren-bench}
mkdir -p "$work"
package=$work/package.bin
size=$((size_mib * 1024 * 1024))
if [ ! -f "$package" ] || [ "$(stat -c %s "$package")" -ne "$size" ]; then
    echo "==> making a package of $size_mib MiB of random bytes in $work"
    head -c "$size" /dev/urandom >"$package.part"
    mv "$package.part" "$package"
fi

server_pid=
driver_pid=
cleanup() {
    local pid
    for pid in $driver_pid $server_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work/data" "$work/fake" "$work/curl.bin"
}
trap cleanup EXIT

echo "==> starting the package server (hashing and signing the package)"
"$server" "$package" >"$work/server.json" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 600); do
    [ -s "$work/server.json" ] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; exit 1; }
    sleep 0.1
done
ready=$(head -n 1 "$work/server.json")
[ -n "$ready" ] || { echo "bench: the server did not start" >&2; exit 1; }
field() { sed -E "s/.*\"$1\":(\"[^\"]*\"|[0-9]+|\[[^]]*\]).*/\1/" <<<"$ready"; }
port=$(field port)
url=$(field url | tr -d '"')

cat >"$work/driver.json" <<EOF
{"catalogBase":"https://updates.halvoren.com","releasePublicKey":$(field releasePublicKey),
 "extraCaFile":"$ca","connectTo":$(field connectTo),
 "installerProgram":"$root/tests/fixtures/fake_installer.sh"}
EOF

now() { echo "${EPOCHREALTIME/,/.}"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }

# One install through a fresh driver; sets launcher_seconds and launcher_hwm_kib.
run_launcher() {
    rm -rf "$work/data" "$work/fake"
    mkdir -p "$work/fake"
    printf '%s\n' "$work/data/Halvoren/Applications/Banco/Banco.exe" >"$work/fake/create"
    export HALVOREN_FAKE_INSTALLER_DIR=$work/fake
    coproc DRIVER { exec "$driver" --data-dir "$work/data" --config "$work/driver.json" \
                        2>"$work/driver.err"; }
    driver_pid=$DRIVER_PID
    local line t0 t1
    verifying_at=
    installing_at=
    await() {  # await ID: reads lines up to the reply with this id, which goes into $line
        while IFS= read -r line <&"${DRIVER[0]}"; do
            case $line in
                "{\"id\":$1,"*) return 0 ;;
                *'"phase":"verifying"'*) [ -n "$verifying_at" ] || verifying_at=$(now) ;;
                *'"phase":"installing"'*) [ -n "$installing_at" ] || installing_at=$(now) ;;
            esac
        done
        echo "bench: the driver ended early" >&2; cat "$work/driver.err" >&2; exit 1
    }
    printf '%s\n' '{"id":1,"cmd":"refresh_catalog"}' >&"${DRIVER[1]}"
    await 1
    case $line in *'"catalogTrusted":true'*) ;; *) echo "bench: refresh failed: $line" >&2; exit 1 ;; esac
    t0=$(now)
    printf '%s\n' '{"id":2,"cmd":"install_app","args":{"appId":"banco"}}' >&"${DRIVER[1]}"
    await 2
    t1=$(now)
    [ "$line" = '{"id":2,"ok":null}' ] || { echo "bench: install failed: $line" >&2; exit 1; }
    launcher_seconds=$(elapsed "$t0" "$t1")
    # Where the time went: the transfer and its final flush, the checks (the read back after
    # the pin included), and the installer stand-in with the removal and the answer.
    download_seconds=$(elapsed "$t0" "${verifying_at:-$t1}")
    checks_seconds=$(elapsed "${verifying_at:-$t1}" "${installing_at:-$t1}")
    after_seconds=$(elapsed "${installing_at:-$t1}" "$t1")
    launcher_hwm_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$driver_pid/status")
    local input=${DRIVER[1]}
    exec {input}>&-
    wait "$driver_pid" || true
    driver_pid=
}

# curl, then the two digests; sets curl_seconds and hashes_seconds.
run_curl() {
    rm -f "$work/curl.bin"
    local t0 t1 t2
    t0=$(now)
    curl --silent --show-error --fail --cacert "$ca" \
        --connect-to "downloads.halvoren.com:443:127.0.0.1:$port" -o "$work/curl.bin" "$url"
    t1=$(now)
    sha256sum "$work/curl.bin" >/dev/null
    b2sum "$work/curl.bin" >/dev/null
    t2=$(now)
    [ "$(stat -c %s "$work/curl.bin")" -eq "$size" ] || { echo "bench: curl got a short file" >&2; exit 1; }
    curl_seconds=$(elapsed "$t0" "$t1")
    hashes_seconds=$(elapsed "$t1" "$t2")
    rm -f "$work/curl.bin"
}

launcher_times=()
curl_times=()
hashed_times=()
peak_kib=0
for round in $(seq "$rounds"); do
    run_launcher
    run_curl
    launcher_times+=("$launcher_seconds")
    curl_times+=("$curl_seconds")
    hashed_times+=("$(awk -v a="$curl_seconds" -v b="$hashes_seconds" 'BEGIN { printf "%.6f", a + b }')")
    [ "$launcher_hwm_kib" -gt "$peak_kib" ] && peak_kib=$launcher_hwm_kib
    printf 'round %d: launcher %.2f s (download %.2f, checks %.2f, installer and answer %.2f), curl %.2f s, curl+hashes %.2f s, driver peak RSS %d KiB\n' \
        "$round" "$launcher_seconds" "$download_seconds" "$checks_seconds" "$after_seconds" \
        "$curl_seconds" "${hashed_times[-1]}" "$launcher_hwm_kib"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
awk -v size="$size" -v l="$(median "${launcher_times[@]}")" -v c="$(median "${curl_times[@]}")" \
    -v h="$(median "${hashed_times[@]}")" -v peak="$peak_kib" -v rounds="$rounds" 'BEGIN {
    mb = size / 1e6
    printf "\n%d MiB package, median of %d rounds (MB = 10^6 bytes)\n", size / 1048576, rounds
    printf "  launcher install_app   %8.1f MB/s  (%.2f s)\n", mb / l, l
    printf "  curl -o                %8.1f MB/s  (%.2f s)\n", mb / c, c
    printf "  curl + sha256 + b2sum  %8.1f MB/s  (%.2f s)\n", mb / h, h
    printf "  launcher / curl        %8.2f   (goal >= 0.80)  %s\n", c / l, (c / l >= 0.8 ? "met" : "MISSED")
    printf "  launcher / curl+hashes %8.2f   (goal > 1.00)   %s\n", h / l, (h / l > 1 ? "met" : "MISSED")
    printf "  driver peak RSS        %8.1f MiB (goal < 64)   %s\n", peak / 1024, (peak < 65536 ? "met" : "MISSED")
}'
