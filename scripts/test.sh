#!/usr/bin/env bash
# Sets up the machine, builds the native tree (with sanitizers) and the Windows cross build, runs
# every test (the Windows ones under wine), checks the product builds for the test configuration,
# runs the fuzz targets briefly and ends with one summary line.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || { echo "setup failed"; exit 1; }

jobs=$(nproc)
logs=build/test-logs
mkdir -p "$logs"
failed_steps=()

step() {  # step NAME COMMAND...: runs a build step, remembers a failure
    local name=$1; shift
    echo "==> $name"
    "$@" || failed_steps+=("$name")
}

# ctest's closing line says "N tests failed out of M"; the summary adds both builds up. A run
# without that line (ctest never started, say) counts as a failed step.
run_ctest() {  # run_ctest PRESET [ENV...]
    local preset=$1; shift
    echo "==> test $preset"
    "$@" ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$logs/ctest-$preset.log"
    grep -qE "tests? failed out of [0-9]+" "$logs/ctest-$preset.log" || failed_steps+=("test $preset")
}

count() {  # count LOG: prints "passed failed" from ctest's closing line
    local line total failed
    line=$(grep -E "tests? passed, [0-9]+ tests? failed out of [0-9]+" "$1" 2>/dev/null | tail -n 1)
    if [ -z "$line" ]; then echo "0 0"; return; fi
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    echo "$((total - failed)) $failed"
}

# The credential store tests need a running, unlocked Secret Service. The native tests run on a
# private session bus with a keyring of their own in a throwaway HOME, so no real keyring is
# touched. The keyring is unlocked with a password on standard input: an empty one would make the
# daemon ask a graphical prompter, which fails without a display. The tests start only once the
# daemon owns its bus name, so no request of theirs starts a second, locked daemon.
with_secret_service() {  # with_secret_service COMMAND...
    local home status
    home=$(mktemp -d)
    mkdir -p "$home/.local/share/keyrings"
    HOME="$home" dbus-run-session -- sh -c '
        printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
        tries=0
        until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
                grep -q "boolean true"; do
            tries=$((tries + 1))
            if [ "$tries" -ge 100 ]; then echo "the Secret Service did not start" >&2; break; fi
            sleep 0.1
        done
        exec "$@"' sh "$@"
    status=$?
    rm -rf "$home"
    return "$status"
}

step "format" bash scripts/format.sh --check
step "module order" bash scripts/check_includes.sh
step "configure native" cmake --preset debug
step "build native" cmake --build --preset debug -j "$jobs"
run_ctest debug with_secret_service
# The URL parser's conformance figures against the web-platform-tests data.
echo "URL conformance, native build:"
build/debug/src/support_tests --gtest_filter='UrlConformance.*' 2>/dev/null | grep -E '^(urltestdata|toascii)' || true

# The Windows tests run under wine in a fresh prefix kept under the build folder, with no display.
wine_env=(env -u DISPLAY WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all
          WINEDLLOVERRIDES="mscoree,mshtml=")
step "configure windows" cmake --preset windows
step "build windows" cmake --build --preset windows -j "$jobs"
rm -rf build/windows/wineprefix
step "create wine prefix" "${wine_env[@]}" /usr/lib/wine/wine64 wineboot --init
# A wine server that stays for the whole run: one started by a test would hold that test's output
# open, and ctest would wait for it until the time limit. The server that created the prefix
# lingers for seconds while its session's services shut down, and no second server can start
# meanwhile (`wineserver -p` just gives up); a run whose tests started in that window once saw
# msiexec fail to start. So that server is waited for, then a persistent one is started and its
# session booted by a first program, all away from the run's output.
# A server that never ends (a hung service) leaves the tests beside it, as before, not a hung run.
timeout 120 "${wine_env[@]}" /usr/lib/wine/wineserver -w ||
    echo "the wine server that created the prefix is still running; the tests start beside it"
step "start wine session" "${wine_env[@]}" sh -c 'exec </dev/null >/dev/null 2>&1
    /usr/lib/wine/wineserver -p; /usr/lib/wine/wine64 cmd /c exit 0'
run_ctest windows "${wine_env[@]}"
# The same conformance figures from the Windows build (ICU cross-built, its data cut to UTS #46).
echo "URL conformance, Windows build under wine:"
"${wine_env[@]}" /usr/lib/wine/wine64 build/windows/src/support_tests.exe --gtest_filter='UrlConformance.*' \
    2>/dev/null | tr -d '\r' | grep -E '^(urltestdata|toascii)' || true
"${wine_env[@]}" /usr/lib/wine/wineserver -k 2>/dev/null || true

# The product builds (the native release launcher, the Windows product build) carry nothing of the
# test configuration: none of the names by which the test hooks read it (its variable, its
# members, the page's problem probe, the test requests) in 8-bit or UTF-16 text, and not the test
# CA among the root certificates built in (they are the build machine's bundle, so a test CA
# installed there would be trusted by the product). The roots are built in as PEM text; the CA's
# Base64 is looked for with line ends taken out, so it is found whatever the width of its lines.
# grep's status alone decides each search: under pipefail, a writer cut off by grep -q stopping
# at the first match would turn a found name into a pass.
test_config_names=(HALVOREN_TEST_CONFIG extraCaFile connectTo installerProgram recordOpener
                   __HALVOREN_TEST_PROBLEMS__ close-window tray-click)
test_ca_base64=$(sed '/^-----/d' tests/fixtures/tls/test-ca.pem | tr -d '\r\n')
free_of_test_config() {  # free_of_test_config FILE...
    local file name text status=0
    if [ -z "$test_ca_base64" ]; then
        echo "the test CA (tests/fixtures/tls/test-ca.pem) cannot be read" >&2
        return 1
    fi
    for file in "$@"; do
        if [ ! -f "$file" ]; then
            echo "$file is missing" >&2
            status=1
            continue
        fi
        text=$(strings -a "$file"; strings -a -e l "$file")
        for name in "${test_config_names[@]}"; do
            if grep -qF -- "$name" <<<"$text"; then
                echo "$file contains \"$name\" of the test configuration" >&2
                status=1
            fi
        done
        if grep -qaF -- "$test_ca_base64" < <(LC_ALL=C tr -d '\r\n' <"$file"); then
            echo "$file has the test CA among its root certificates" >&2
            status=1
        fi
    done
    return "$status"
}
step "configure release" cmake --preset release
step "build release launcher" cmake --build --preset release -j "$jobs" --target halvoren-launcher
step "configure windows-release" cmake --preset windows-release
step "build windows-release" cmake --build --preset windows-release -j "$jobs"
step "product builds free of the test configuration" free_of_test_config \
    build/release/src/halvoren-launcher build/windows-release/src/halvoren-launcher.exe

# Each fuzz target runs briefly from its seed corpus; a finding fails the run.
step "configure fuzz" cmake --preset fuzz
# Each entry is MODULE/NAME: the target NAME_fuzz with its seeds in src/MODULE/fuzz/corpus/NAME.
fuzz_targets=(catalog/catalog_reader catalog/parse_signature support/strict_json support/base64
              support/semver support/url support/utf8 state/state_files auth/api_answer
              driver/driver_line shell/update_manifest shell/instance_message)
# One input limit for all: above the largest seed, and far above the 130-odd bytes that JSON
# nested to its depth limit takes.
fuzz_max_len=8192
fuzz_binaries=()
for entry in "${fuzz_targets[@]}"; do fuzz_binaries+=("${entry#*/}_fuzz"); done
step "build fuzz" cmake --build --preset fuzz -j "$jobs" --target "${fuzz_binaries[@]}"
fuzz_passed=0
fuzz_failed=0
for entry in "${fuzz_targets[@]}"; do
    module=${entry%%/*}
    target=${entry#*/}
    corpus="build/fuzz/corpus/$target"
    mkdir -p "$corpus"
    echo "==> fuzz $target (${FUZZ_SECONDS:-30} s)"
    if "build/fuzz/src/${target}_fuzz" -max_total_time="${FUZZ_SECONDS:-30}" -max_len="$fuzz_max_len" \
            -print_final_stats=1 \
            "$corpus" "src/$module/fuzz/corpus/$target" >"$logs/fuzz-$target.log" 2>&1; then
        fuzz_passed=$((fuzz_passed + 1))
        runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$logs/fuzz-$target.log" | grep -oE '[0-9]+$')
        echo "fuzz $target: ${runs:-?} runs, no finding"
    else
        fuzz_failed=$((fuzz_failed + 1))
        tail -n 40 "$logs/fuzz-$target.log"
    fi
done

read -r native_passed native_failed < <(count "$logs/ctest-debug.log")
read -r windows_passed windows_failed < <(count "$logs/ctest-windows.log")
echo
echo "native: $native_passed passed, $native_failed failed; windows (wine): $windows_passed passed, $windows_failed failed; fuzz: $fuzz_passed passed, $fuzz_failed failed"
if [ "${#failed_steps[@]}" -gt 0 ]; then
    echo "failed steps: ${failed_steps[*]}"
fi
passed=$((native_passed + windows_passed + fuzz_passed))
failed=$((native_failed + windows_failed + fuzz_failed + ${#failed_steps[@]}))
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
