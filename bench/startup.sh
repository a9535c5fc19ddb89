#!/usr/bin/env bash
# What a run of the tool costs before it does anything: `vork info` of one page
# against `tiffinfo` of the same page as a Group 4 TIFF (both print a header and
# stop, so nearly all of either run is start-up). Prints, for each, the
# instructions of one run under callgrind (dynamic loading included), the share of
# them spent resolving symbols at load time, the shared libraries loaded, and
# the fastest and the median wall time of RUNS runs.
#
#   bench/startup.sh [BUILD_DIR] [RUNS]   (default build/native, 200 runs)
# A benchmark, not a test: the times depend on the machine and its load.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/native}
case $build in /*) ;; *) build="$root/$build" ;; esac
runs=${2:-200}
vork="$build/tools/vork"
[ -x "$vork" ] || { echo "startup: $vork is missing; build the tool first" >&2; exit 2; }
for tool in tiffinfo valgrind callgrind_annotate; do
    command -v "$tool" >/dev/null || { echo "startup: $tool is needed" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$vork" convert "$root/samples/sample.vork" --to "$work/tiff" --format tiff --quiet >/dev/null
tiff=$(ls "$work"/tiff/*.tif)

instructions() {  # command... -> "total resolving" (instructions of one run)
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" >/dev/null 2>"$work/log" || true
    local total resolving
    total=$(sed -n 's/^totals: //p' "$work/cg.out" | head -1)
    resolving=$(callgrind_annotate --inclusive=yes "$work/cg.out" 2>/dev/null |
        awk '/_dl_relocate_object \[/ { gsub(",", "", $1); print $1; exit }')
    echo "$total ${resolving:-0}"
}

wall() {  # command... -> "fastest median" in ms over $runs runs
    local i
    for ((i = 0; i < runs; i++)); do
        local start end
        start=$(date +%s%N)
        "$@" >/dev/null 2>&1 || true
        end=$(date +%s%N)
        echo $(((end - start) / 1000))
    done | sort -n | awk '{ t[NR] = $1 } END { printf "%.2f %.2f", t[1] / 1000, t[int((NR + 1) / 2)] / 1000 }'
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before the runs"
printf '%-10s %14s %12s %8s %12s %12s\n' run "instructions" "resolving" libs "fastest ms" "median ms"
for name in vork tiffinfo; do
    if [ "$name" = vork ]; then cmd=("$vork" info "$root/samples/sample.vork"); else cmd=(tiffinfo "$tiff"); fi
    read -r total resolving <<<"$(instructions "${cmd[@]}")"
    libs=$(ldd "$(command -v "${cmd[0]}")" | grep -c '=>')
    read -r fastest median <<<"$(wall "${cmd[@]}")"
    printf '%-10s %14s %11.0f%% %8s %12s %12s\n' "$name" "$total" \
        "$(awk -v r="$resolving" -v t="$total" 'BEGIN { print 100 * r / t }')" "$libs" "$fastest" "$median"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
