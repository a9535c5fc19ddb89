#!/usr/bin/env bash
# Files per second of the Dask converter (python3 -m vork.cluster, a LocalCluster
# of WORKERS processes of one thread) beside `vork convert --jobs WORKERS`, on the
# pages bench/convert_scaling.sh renders (run it once first), for TIFF and PNG.
# Each figure is the one the command's own summary prints (the conversion alone,
# not the cluster's start), the best of RUNS runs.
#
#   bench/cluster_convert.sh [BUILD_DIR] [FILES] [WORKERS]
#     BUILD_DIR  build tree holding tools/vork and python/ (default: build/native)
#     FILES      files in the converted folder (default: 512)
#     WORKERS    worker processes and tool jobs (default: 4)
#   Environment: RUNS (default 3), DPI (the rendered pages', default 200).
# A benchmark, not a test: the figures depend on the machine and its load.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/native}
case $build in /*) ;; *) build="$root/$build" ;; esac
files=${2:-512}
workers=${3:-4}
runs=${RUNS:-3}
pages="$build/bench-pages/${DPI:-200}/vork"
vork="$build/tools/vork"
[ -x "$vork" ] || { echo "cluster_convert: $vork is missing; build first" >&2; exit 2; }
[ -d "$pages" ] || { echo "cluster_convert: no pages in $pages; run bench/convert_scaling.sh first" >&2; exit 2; }

mapfile -t made < <(ls "$pages"/*.vork)
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
mkdir "$folder/in"
for ((i = 0; i < files; i++)); do
    cp "${made[$((i % ${#made[@]}))]}" "$(printf '%s/in/file-%05d.vork' "$folder" "$i")"
done

rate() {  # the files/s of a summary's first line
    sed -n '1s/.*, \([0-9.]*\) files\/s.*/\1/p'
}
best() {  # command... -> the best files/s of $runs runs
    local top=0 got
    for ((r = 0; r < runs; r++)); do
        rm -rf "$folder/out"
        got=$("$@" | rate)
        top=$(awk -v x="$got" -v y="$top" 'BEGIN { print (x > y) ? x : y }')
    done
    echo "$top"
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$files files, $workers workers / jobs, best of $runs runs"
for format in tiff png; do
    tool=$(best "$vork" convert "$folder/in" --to "$folder/out" --format "$format" --jobs "$workers" --quiet)
    cluster=$(best env PYTHONPATH="$build/python" /usr/bin/python3 -m vork.cluster --workers "$workers" \
        --to "$folder/out" --format "$format" "$folder"/in/*.vork)
    echo "$format: vork convert --jobs $workers $tool files/s; vork.cluster --workers $workers $cluster files/s"
done
