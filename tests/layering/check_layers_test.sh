#!/usr/bin/env bash
# The layering check on small trees of its own: each include that reaches past its
# layer (either include form, a path beside the includer, a path up and out) and
# each include path that opens the project root must fail it; a clean tree passes.
set -uo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A tree with a few layers whose files keep the rule, plus what the case adds.
tree() {
    rm -rf "$work/tree"
    mkdir -p "$work/tree/decoder" "$work/tree/format" "$work/tree/include/vork" \
             "$work/tree/tools/support" "$work/tree/archive"
    printf '#include "format/header.h"\n#include "bit_reader.h"\n' > "$work/tree/decoder/decoder.h"
    : > "$work/tree/decoder/bit_reader.h"
    : > "$work/tree/format/header.h"
    : > "$work/tree/include/vork/vork.h"
    : > "$work/tree/tools/support/sources.h"
    printf '#include <vork/vork.h>\n#include "support/sources.h"\n#include <CLI/CLI.hpp>\n' > "$work/tree/tools/main.cpp"
    printf '#include "vork/vork.h"\n#include "tiff_memory.h"\n#include <tiffio.h>\n' > "$work/tree/archive/g4.cpp"
    : > "$work/tree/archive/tiff_memory.h"
}

expect() {
    local want=$1 what=$2
    "$check" "$work/tree" > "$work/out" 2>&1
    local got=$?
    if [ "$got" -ne "$want" ]; then
        echo "FAILED: $what: exit $got, expected $want"
        cat "$work/out"
        failures=$((failures + 1))
    fi
}

tree
expect 0 "a tree that keeps the layering"

tree; printf '#include <decoder/decoder.h>\n' > "$work/tree/tools/zz.cpp"
expect 1 "tools/ including the decoder in angle brackets"

tree; printf '#include "decoder/decoder.h"\n' > "$work/tree/tools/zz.cpp"
expect 1 "tools/ including the decoder in quotes"

tree; printf '#include "../decoder/decoder.h"\n' > "$work/tree/tools/zz.cpp"
expect 1 "tools/ including the decoder by a path up"

tree; printf '#include "../../format/header.h"\n' > "$work/tree/tools/support/zz.cpp"
expect 1 "tools/support/ including the format by a path up"

tree; printf '#include "format/header.h"\n' > "$work/tree/archive/zz.cpp"
expect 1 "archive/ including the format"

tree; printf '#include <decoder/decoder.h>\n' > "$work/tree/include/vork/zz.h"
expect 1 "a public header including the decoder"

tree; printf 'target_include_directories(vork_tool PRIVATE ${PROJECT_SOURCE_DIR})\n' > "$work/tree/tools/CMakeLists.txt"
expect 1 "tools/ given the project root as an include path"

tree; printf 'target_link_libraries(vork_archive PRIVATE vork_includes)\n' > "$work/tree/archive/CMakeLists.txt"
expect 1 "archive/ given the root's include target"

tree; printf 'target_include_directories(s PUBLIC ${PROJECT_SOURCE_DIR}/tools)\n' > "$work/tree/tools/CMakeLists.txt"
expect 0 "tools/ given its own folder as an include path"

[ "$failures" -eq 0 ] && echo "check-layers cases: all as expected"
exit $((failures != 0))
