#!/usr/bin/env bash
# Files per second of `vork convert` at several job counts, for each format asked:
# what the durable write of every output (data synced before its name appears)
# costs as the jobs grow. Uses the pages convert_scaling.sh renders and encodes
# (it is run once, with one timed run, when they are missing).
#
#   bench/convert_jobs.sh [BUILD_DIR] [PAGES] [FORMATS] [JOBS]
#     BUILD_DIR  build tree holding tools/vork (default: build/native)
#     PAGES      files in the converted folder (default: 512)
#     FORMATS    formats, comma-separated (default: pbm,tiff)
#     JOBS       job counts, comma-separated (default: 1,4,8,15)
#   Environment: RUNS (timed runs per figure, best kept; default 3), DPI (200),
#   VORK (the tools to time, separated by spaces, default BUILD_DIR/tools/vork: give
#   an older build's tool beside this one to compare them; their runs alternate, so
#   both see the same load), OUT (the folder written below, default a fresh one
#   beside the pages in the build tree: the file system the syncs go to).
# The output folder is removed before each run. A benchmark, not a test: the figures
# depend on the machine, its disk and its load, printed before and after.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/native}
case $build in /*) ;; *) build="$root/$build" ;; esac
pages=${2:-512}
formats=${3:-pbm,tiff}
jobs_list=${4:-1,4,8,15}
runs=${RUNS:-3}
dpi=${DPI:-200}
read -r -a tools <<<"${VORK:-$build/tools/vork}"
for vork in "${tools[@]}"; do
    [ -x "$vork" ] || { echo "convert_jobs: $vork is missing; build the tool first" >&2; exit 2; }
done
vork=${tools[0]}

cache="$build/bench-pages/$dpi"
if [ -z "$(ls "$cache/vork" 2>/dev/null)" ]; then
    RUNS=1 "$root/bench/convert_scaling.sh" "$build" 64 pbm >/dev/null
fi
mapfile -t distinct < <(ls "$cache"/vork/*.vork)

work=$(mktemp -d "${OUT:-$build}/convert-jobs.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/in"
for ((i = 0; i < pages; i++)); do
    ln -s "${distinct[$((i % ${#distinct[@]}))]}" "$(printf '%s/in/file-%05d.vork' "$work" "$i")"
done

rates() {  # format jobs -> the best files/s of $runs runs of each tool, runs alternating
    local format=$1 jobs=$2 wall r t
    local TIMEFORMAT='%R'
    local -a best
    for ((r = 0; r < runs; r++)); do
        for ((t = 0; t < ${#tools[@]}; t++)); do
            rm -rf "$work/out"
            sync
            wall=$( { time "${tools[$t]}" convert "$work/in" --to "$work/out" --format "$format" \
                --jobs "$jobs" --quiet >/dev/null; } 2>&1 )
            best[t]=$(awk -v n="$pages" -v w="$wall" -v b="${best[t]:-0}" \
                'BEGIN { r = n / w; printf "%.0f", (r > b ? r : b) }')
        done
    done
    echo "${best[@]}"
}

for ((t = 0; t < ${#tools[@]}; t++)); do echo "tool $((t + 1)): ${tools[$t]}"; done
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before the runs"
echo "output on: $(df -T "$work" | awk 'NR == 2 { print $2 " " $1 }')"
echo "pages: $pages files of ${#distinct[@]} distinct pages at $dpi dpi, best of $runs runs"
IFS=, read -r -a job_counts <<<"$jobs_list"
IFS=, read -r -a format_list <<<"$formats"
declare -A figure
for format in "${format_list[@]}"; do
    for jobs in "${job_counts[@]}"; do
        read -r -a got <<<"$(rates "$format" "$jobs")"
        for ((t = 0; t < ${#tools[@]}; t++)); do figure[$format,$t,$jobs]=${got[$t]}; done
    done
done
printf '%-12s' "files/s"
for jobs in "${job_counts[@]}"; do printf '%10s' "jobs $jobs"; done
echo
for format in "${format_list[@]}"; do
    for ((t = 0; t < ${#tools[@]}; t++)); do
        printf '%-12s' "$format tool$((t + 1))"
        for jobs in "${job_counts[@]}"; do printf '%10s' "${figure[$format,$t,$jobs]}"; done
        echo
    done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
