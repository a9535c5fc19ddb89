#!/usr/bin/env bash
# What a run of the tool costs before it does anything: `vork info` of one page
# against `tiffinfo` of the same page as a Group 4 TIFF (both print a header and
# stop, so nearly all of either run is start-up). Prints, for each, the
# instructions of one run under callgrind (dynamic loading included), the share of
# them spent resolving symbols at load time, the shared libraries loaded, the page
# faults of one run (perf stat, where the kernel lets it count; "-" otherwise: most
# of a start's kernel time, which callgrind does not see), and the fastest and the
# median wall time of RUNS runs of each, the two taking turns.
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

faults() {  # command... -> the page faults of one run, or "-"
    local counted
    counted=$(perf stat -x, -e page-faults "$@" 2>&1 >/dev/null | awk -F, '/page-faults/ { print $1 }') || true
    [[ $counted =~ ^[0-9]+$ ]] && echo "$counted" || echo -
}

# Wall times of the two runs taking turns, so that a change in the machine's load
# falls on both alike. -> "fastest median" in ms of each, vork's first.
wall() {
    local i start end
    for ((i = 0; i < runs; i++)); do
        start=$(date +%s%N)
        "${vorkRun[@]}" >/dev/null 2>&1 || true
        end=$(date +%s%N)
        echo "vork $(((end - start) / 1000))"
        start=$(date +%s%N)
        "${tiffRun[@]}" >/dev/null 2>&1 || true
        end=$(date +%s%N)
        echo "tiffinfo $(((end - start) / 1000))"
    done | sort -k1,1 -k2,2n | awk '
        { n[$1]++; t[$1, n[$1]] = $2 }
        END { for (name in n) printf "%s %.2f %.2f\n", name, t[name, 1] / 1000, t[name, int((n[name] + 1) / 2)] / 1000 }'
}

vorkRun=("$vork" info "$root/samples/sample.vork")
tiffRun=(tiffinfo "$tiff")
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before the runs"
times=$(wall)
printf '%-10s %14s %12s %8s %8s %12s %12s\n' run "instructions" "resolving" libs faults "fastest ms" "median ms"
for name in vork tiffinfo; do
    if [ "$name" = vork ]; then cmd=("${vorkRun[@]}"); else cmd=("${tiffRun[@]}"); fi
    read -r total resolving <<<"$(instructions "${cmd[@]}")"
    libs=$(ldd "$(command -v "${cmd[0]}")" | grep -c '=>')
    read -r _ fastest median <<<"$(grep "^$name " <<<"$times")"
    printf '%-10s %14s %11.0f%% %8s %8s %12s %12s\n' "$name" "$total" \
        "$(awk -v r="$resolving" -v t="$total" 'BEGIN { print 100 * r / t }')" "$libs" \
        "$(command -v perf >/dev/null && faults "${cmd[@]}" || echo -)" "$fastest" "$median"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
