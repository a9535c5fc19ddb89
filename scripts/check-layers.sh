#!/usr/bin/env bash
# Who may include whom. Every quoted include of a source folder's file names its
# folder from the project root ("decoder/bit_reader.h"); a name without a folder
# is a file beside the includer. Prints every include that breaks the rule and
# exits 1 when there is one.
#
#   host/      nothing of ours           format/    nothing of ours
#   decoder/   format/, host/            runtime/   host/
#   encoder/   format/                   kernel/    host/
#   g4/        nothing of ours (the Group 4 coder of documents)
#   filter/    decoder/, runtime/, format/, host/: the top of the DLL
#   lib/       the public API (include/vork/), decoder/, encoder/, g4/, format/
#   include/vork/, tools/ and the integrations: the public API only
# Tests, benchmarks and fuzz targets may include anything.
set -uo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
    [host]="host"
    [format]="format"
    [decoder]="decoder format host"
    [runtime]="runtime host"
    [encoder]="encoder format"
    [g4]="g4"
    [kernel]="kernel host"
    [filter]="filter decoder runtime format host"
    [lib]="lib vork decoder encoder g4 format"
    [include]="vork"
    [tools]="tools vork"
    [python]="python vork"
    [viewers]="viewers vork"
    [web]="web vork"
)
# Folders whose includes name our own code, by the first part of the path.
ours="host format decoder runtime encoder g4 kernel filter lib vork tools python viewers web tests bench fuzz"

broken=0
checked=0
for layer in "${!allowed[@]}"; do
    [ -d "$layer" ] || continue
    while IFS= read -r -d '' file; do
        checked=$((checked + 1))
        while IFS= read -r line; do
            number=${line%%:*}
            target=$(sed -E 's/^[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/' <<<"$line")
            [[ $target == */* ]] || continue  # a file beside the includer
            top=${target%%/*}
            [[ " $ours " == *" $top "* ]] || continue  # not ours
            if [[ " ${allowed[$layer]} " != *" $top "* ]]; then
                echo "$file:$number: $layer/ may not include $target"
                broken=1
            fi
        done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$file")
    done < <(find "$layer" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' -o -name '*.cc' \) -print0)
done

if [ "$broken" -ne 0 ]; then
    echo "check-layers: includes break the layering (see the table at the top of $0)"
    exit 1
fi
echo "check-layers: $checked files keep the layering"
