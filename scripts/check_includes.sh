#!/usr/bin/env bash
# Fails when a source file includes a header of a module above its own. The order, from the top
# down, is the one in docs/modules.md; modules on one line are peers and include none of each
# other. Tests (*_test.cpp) may include any module, since a test assembles what it checks.
set -uo pipefail
cd "$(dirname "$0")/../src"

order=(
    "main"
    "shell"
    "driver"
    "lib"
    "tray app"
    "manager auth"
    "platform"
    "catalog"
    "state"
    "net"
    "host"
    "support"
    "core"
    "os"
)

declare -A rank
for i in "${!order[@]}"; do
    for module in ${order[$i]}; do rank[$module]=$i; done
done

status=0
while IFS= read -r file; do
    case $file in *_test.cpp) continue ;; esac
    from=${file%%/*}
    [ "$from" = main.cpp ] && from=main
    if [ -z "${rank[$from]:-}" ]; then
        echo "$file: the folder $from is not in the module order" >&2
        status=1
        continue
    fi
    while IFS= read -r target; do
        to=${target%%/*}
        [ "$to" = "$target" ] && continue  # a generated header or a test fixture
        [ -z "${rank[$to]:-}" ] && continue
        [ "$to" = "$from" ] && continue
        if [ "${rank[$to]}" -le "${rank[$from]}" ]; then
            echo "$file includes $target: $to is not below $from" >&2
            status=1
        fi
    done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/p' "$file")
done < <(find . -name '*.cpp' -o -name '*.hpp' | sed 's#^\./##' | sort)

[ "$status" -eq 0 ] && echo "includes follow the module order"
exit "$status"
