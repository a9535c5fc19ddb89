#!/usr/bin/env bash
# Who may include whom. Every include of a source folder's file, quoted or in
# angle brackets, names its folder from the project root ("decoder/bit_reader.h",
# <vork/vork.h> for include/vork/); a quoted name that is a file beside the
# includer, or below its folder ("support/sources.h" in tools/), is that file. An
# include is judged by the folder of the file it reaches. Prints every include
# that breaks the rule, and every include path a layer's CMakeLists gives that
# reaches past it (the project root, the root's include target), and exits 1
# when there is one.
#
#   host/      nothing of ours           format/    nothing of ours
#   decoder/   format/, host/            runtime/   host/
#   encoder/   format/                   kernel/    host/
#   g4/        nothing of ours (the Group 4 coder of documents)
#   filter/    decoder/, runtime/, format/, host/: the top of the DLL
#   lib/       the public API (include/vork/), decoder/, encoder/, format/
#   archive/   the public API, g4/, and its own files
#   include/vork/, tools/ and the integrations: the public API only (tools/ its own files too)
# Tests, benchmarks and fuzz targets may include anything.
set -uo pipefail
# The tree checked: the project, or the folder given (the check's own tests).
cd "${1:-$(dirname "$0")/..}" || exit 2

declare -A allowed=(
    [host]="host"
    [format]="format"
    [decoder]="decoder format host"
    [runtime]="runtime host"
    [encoder]="encoder format"
    [g4]="g4"
    [kernel]="kernel host"
    [filter]="filter decoder runtime format host"
    [lib]="lib vork decoder encoder format"
    [archive]="archive vork g4"
    [include]="vork"
    [tools]="tools vork"
    [python]="python vork"
    [viewers]="viewers vork"
    [web]="web vork"
)
# Folders whose includes name our own code, by the first part of the path.
ours="host format decoder runtime encoder g4 kernel filter lib archive vork tools python viewers web tests bench fuzz"
# Layers that reach the rest through the public API alone: no include path of theirs
# may be the project root.
restricted="archive tools python viewers web"

# The folder an include reaches, by the first part of its path from the root
# (include/vork/ is "vork"); empty when it is not ours.
reached() {
    local includer_dir=$1 target=$2 quoted=$3 resolved top
    if [ "$quoted" = 1 ] && [ -e "$includer_dir/$target" ]; then
        resolved=$(realpath -m --relative-to=. "$includer_dir/$target")
        top=${resolved%%/*}
        [ "$top" = include ] && top=vork
        [[ $resolved == ../* ]] && top=".."
        echo "$top"
        return
    fi
    [[ $target == */* ]] || return 0  # a system header, or a file beside that is not there
    top=${target%%/*}
    [[ " $ours " == *" $top "* ]] && echo "$top"
    [ "$top" = ".." ] && echo ".."
    return 0
}

broken=0
checked=0
for layer in "${!allowed[@]}"; do
    [ -d "$layer" ] || continue
    while IFS= read -r -d '' file; do
        checked=$((checked + 1))
        dir=$(dirname "$file")
        while IFS= read -r line; do
            number=${line%%:*}
            if [[ $line =~ \#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
                target=${BASH_REMATCH[1]}
                quoted=1
            elif [[ $line =~ \#[[:space:]]*include[[:space:]]*\<([^\>]+)\> ]]; then
                target=${BASH_REMATCH[1]}
                quoted=0
            else
                continue
            fi
            top=$(reached "$dir" "$target" "$quoted")
            [ -n "$top" ] || continue
            if [[ " ${allowed[$layer]} " != *" $top "* ]]; then
                echo "$file:$number: $layer/ may not include $target"
                broken=1
            fi
        done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "$file")
    done < <(find "$layer" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' -o -name '*.cc' \) -print0)
done

# Include paths: a restricted layer that is given the project root (or the target
# that carries it) could include any folder by its root name, past its layer.
for layer in $restricted; do
    [ -d "$layer" ] || continue
    while IFS= read -r -d '' file; do
        while IFS= read -r line; do
            number=${line%%:*}
            echo "$file:$number: $layer/ gets an include path past its layer: ${line#*:}"
            broken=1
        done < <(grep -nE 'include_directories\([^)]*\$\{(PROJECT_SOURCE_DIR|CMAKE_SOURCE_DIR)\}([[:space:])]|$)|vork_includes' "$file")
    done < <(find "$layer" -name CMakeLists.txt -print0)
done

if [ "$broken" -ne 0 ]; then
    echo "check-layers: includes break the layering (see the table at the top of $0)"
    exit 1
fi
echo "check-layers: $checked files keep the layering"
