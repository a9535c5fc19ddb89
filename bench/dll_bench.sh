#!/usr/bin/env bash
# Decode speed of vorkflt.dll under Wine on the benchmark's page set: the native
# decode_bench writes the pages' VORK files, the Win32 dll_bench decodes each one
# through fltLoad (fastest of REPETITIONS). Wine runs in the win32 build's own prefix.
# Usage: bench/dll_bench.sh [NATIVE_BUILD [WIN32_BUILD [REPETITIONS]]]
# (defaults build/native, build/win32, 15); both presets built first.
set -euo pipefail
cd "$(dirname "$0")/.."
native=${1:-build/native}
win32=${2:-build/win32}
repetitions=${3:-15}
for program in "$native/bench/decode_bench" "$win32/bin/dll_bench.exe"; do
    [ -f "$program" ] || { echo "no $program: build the native and win32 presets first" >&2; exit 2; }
done
pages="$(realpath "$win32")/bench-pages"
"$native/bench/decode_bench" --write-pages "$pages"
# Wine maps the machine's root to drive Z:.
exec scripts/wine-run.sh "$(realpath "$win32")/wineprefix" "$win32/bin/dll_bench.exe" "Z:$pages" "$repetitions"
