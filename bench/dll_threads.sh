#!/usr/bin/env bash
# Throughput of vorkflt.dll under Wine with many threads: the Win32 thread_bench
# at each thread count (all decoding at once, then 16 at a time), in the win32
# build's own prefix. Usage: bench/dll_threads.sh [WIN32_BUILD [DECODES_PER_THREAD]]
# (defaults build/win32, 40); the win32 preset built first.
set -euo pipefail
cd "$(dirname "$0")/.."
win32=${1:-build/win32}
decodes=${2:-40}
program="$win32/bin/thread_bench.exe"
[ -f "$program" ] || { echo "no $program: build the win32 preset first" >&2; exit 2; }
prefix="$(realpath "$win32")/wineprefix"
for threads in 1 16 32 256; do
    scripts/wine-run.sh "$prefix" "$program" "$threads" "$decodes"
done
for threads in 32 256; do
    scripts/wine-run.sh "$prefix" "$program" "$threads" "$decodes" 16
done
