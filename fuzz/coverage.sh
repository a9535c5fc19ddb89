#!/usr/bin/env bash
# Source-based coverage (clang, llvm-profdata and llvm-cov of Debian's llvm-14) of
# the fuzz targets over their corpus: the line coverage of each folder of product
# code, and for every refusal, failure exit and the tree rebuild, how often it ran
# (fuzz/coverage_report.py). Two reports: "before", the decoder's target alone over
# its corpus, as fuzzing was before the other targets; "after", every target over
# fuzz/corpus, fuzz/regressions and, when given, DIR/<target> (inputs grown by
# longer runs, e.g. DIR/filter). Builds in build/coverage; writes build/coverage/report.
#   usage: fuzz/coverage.sh [DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build/coverage"
extra=${1:-}
flags="-fprofile-instr-generate -fcoverage-mapping"
profdata=$(command -v llvm-profdata-14 || command -v llvm-profdata)
cov=$(command -v llvm-cov-14 || command -v llvm-cov)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVORK_FUZZ=ON -DVORK_BENCHMARKS=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
targets=(decoder filter library pbm_reader png_reader tiff_reader)
cmake --build "$build" -j "${VORK_JOBS:-6}" --target "${targets[@]/%/_fuzz}" >/dev/null

profiles="$build/profiles"
rm -rf "$profiles"
mkdir -p "$profiles"
run() {  # target label
    local inputs=("$here/corpus/$1")
    [ -d "$here/regressions/$1" ] && inputs+=("$here/regressions/$1")
    [ "$2" = after ] && [ -n "$extra" ] && [ -d "$extra/$1" ] && inputs+=("$extra/$1")
    LLVM_PROFILE_FILE="$profiles/$2-$1-%p.profraw" "$build/fuzz/$1_fuzz" -runs=0 \
        -rss_limit_mb=4096 -malloc_limit_mb=4096 -timeout=60 "${inputs[@]}" >"$profiles/$2-$1.log" 2>&1 ||
        { echo "coverage: $1 failed on its corpus (see $profiles/$2-$1.log)" >&2; exit 1; }
}
report() {  # label targets...
    local label=$1
    shift
    "$profdata" merge -sparse "$profiles/$label"-*.profraw -o "$profiles/$label.profdata"
    local objects=()
    for t in "$@"; do objects+=(-object "$build/fuzz/${t}_fuzz"); done
    "$cov" export -instr-profile="$profiles/$label.profdata" "${objects[@]}" >"$profiles/$label.json"
    echo "=== $label: ${*/%/_fuzz}"
    /usr/bin/python3 "$here/coverage_report.py" "$profiles/$label.json" "$root"
}
run decoder before
for t in "${targets[@]}"; do run "$t" after; done
{
    report before decoder
    echo
    report after "${targets[@]}"
} | tee "$build/report"
