#!/usr/bin/env bash
# What a migration costs: files per second of `vork convert` (every output with
# its provenance, TIFF and PNG) and of `vork verify` reading them back, with 1 job
# and with one job per core, on an archive of document pages in boxes.
#
#   bench/migration.sh [BUILD_DIR] [PAGES]
#     BUILD_DIR  build tree holding tools/vork (default: build/native)
#     PAGES      files in the archive (default: 300)
#   Environment: RUNS (timed runs of each, best kept; default 2), DPI (300),
#   DISTINCT (different pages rendered; default 48), BOX (files a box; default 30),
#   NOISE (pixels in a thousand flipped at random, as a scanner's speckle; default
#   0: clean renderings, which code far smaller than scans).
#
# Pages are pages of the PDF manuals of installed packages, rendered by
# ghostscript at DPI and encoded once with the tool (kept in the build tree). The
# archive holds a copy of a page per file, in folders "box 01", "box 02" ... as a
# scanned archive does. A benchmark, not a test: the figures depend on the machine
# and on what else runs on it, so its load is printed beside them.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/native}
case $build in /*) ;; *) build="$root/$build" ;; esac
pages=${2:-300}
runs=${RUNS:-2}
dpi=${DPI:-300}
distinct=${DISTINCT:-48}
box=${BOX:-30}
noise=${NOISE:-0}
vork="$build/tools/vork"
[ -x "$vork" ] || { echo "migration: $vork is missing; build the tool first" >&2; exit 2; }
command -v gs >/dev/null || { echo "migration: ghostscript (gs) is needed to render pages" >&2; exit 2; }

cache="$build/bench-pages/migration-$dpi-noise$noise"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- pages: rendered and encoded once
mkdir -p "$cache"
if [ "$(find "$cache" -name '*.vork' | wc -l)" -lt "$distinct" ]; then
    echo "rendering $distinct pages at $dpi dpi into $cache ..." >&2
    mapfile -t pdfs < <(ls /usr/share/doc/*/*.pdf /usr/share/doc/*/*.pdf.gz 2>/dev/null || true)
    [ "${#pdfs[@]}" -gt 0 ] || { echo "migration: no PDF manual under /usr/share/doc to render" >&2; exit 2; }
    # A few pages from each manual, past its title page: pages of running text.
    each=$(( (distinct + ${#pdfs[@]} - 1) / ${#pdfs[@]} ))
    n=0
    for pdf in "${pdfs[@]}"; do
        case $pdf in *.gz) gunzip -c "$pdf" >"$work/manual.pdf"; pdf="$work/manual.pdf" ;; esac
        gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pbmraw -r"$dpi" -dFirstPage=3 -dLastPage=$((2 + each)) \
            -sOutputFile="$work/$((n++))-%03d.pbm" "$pdf" >/dev/null 2>&1 || true
    done
    mapfile -t made < <(ls "$work"/*.pbm)
    if [ "$noise" != 0 ]; then
        /usr/bin/python3 - "$noise" "${made[@]}" <<'SPECKLE'
import random, sys
rate = float(sys.argv[1]) / 1000
for path in sys.argv[2:]:
    data = bytearray(open(path, "rb").read())
    # The raster follows the magic, the width and the height (comments between).
    start, fields = 0, 0
    while fields < 3:
        while data[start] in b" \t\r\n" or data[start] == ord("#"):
            start = data.index(b"\n", start) + 1 if data[start] == ord("#") else start + 1
        while data[start] not in b" \t\r\n":
            start += 1
        fields += 1
    start += 1
    rng = random.Random(path)
    bits = (len(data) - start) * 8
    for bit in rng.sample(range(bits), int(bits * rate)):
        data[start + bit // 8] ^= 0x80 >> (bit % 8)
    open(path, "wb").write(data)
SPECKLE
    fi
    for ((i = 0; i < distinct; i++)); do
        "$vork" encode --overwrite "${made[$((i % ${#made[@]}))]}" "$(printf '%s/page-%03d.vork' "$cache" "$i")"
    done
    rm -f "$work"/*.pbm
fi

# ---- the archive: copies, so that each file is a source of its own
for ((i = 0; i < pages; i++)); do
    folder=$(printf '%s/archive/box %02d' "$work" $((i / box + 1)))
    mkdir -p "$folder"
    cp "$(printf '%s/page-%03d.vork' "$cache" $((i % distinct)))" "$(printf '%s/p%04d.vork' "$folder" "$i")"
done
size=$(head -c 24 "$cache/page-000.vork" | od -An -tu2 -j16 -N4 | awk '{print $1 " x " $2}')
bytes=$(du -sb "$work/archive" | cut -f1)

# best COMMAND... -> files/s of the fastest of $runs runs; before each run, PREPARE
# (a function name in $prepare) empties what the command writes.
best() {
    local best=0 wall rate
    local TIMEFORMAT='%R'
    for ((r = 0; r < runs; r++)); do
        "$prepare"
        wall=$( { time "$@" >/dev/null 2>&1; } 2>&1 ) || true
        rate=$(awk -v n="$pages" -v w="$wall" 'BEGIN { printf "%.1f", n / w }')
        if awk -v x="$rate" -v y="$best" 'BEGIN { exit !(x > y) }'; then best=$rate; fi
    done
    echo "$best"
}
fresh_output() { rm -rf "$work/out" "$work/report.jsonl"; }
nothing() { :; }

cores=$(nproc)
echo "machine: $cores cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before the runs"
echo "archive: $pages files in boxes of $box ($distinct distinct pages, $size pixels at $dpi dpi, $bytes bytes)"
echo "best of $runs runs, files per second"
printf '%-28s %10s %10s\n' "" "1 job" "$cores jobs"
for format in tiff png; do
    rates=()
    for jobs in 1 "$cores"; do
        prepare=fresh_output
        rates+=("$(best "$vork" convert "$work/archive" --to "$work/out" --format "$format" --dpi auto \
            --report "$work/report.jsonl" --jobs "$jobs" --quiet)")
    done
    printf '%-28s %10s %10s\n' "convert --format $format" "${rates[@]}"
    # verify reads back the outputs of the last conversion, and re-hashes every source.
    "$vork" verify "$work/report.jsonl" --to "$work/out" --quiet >/dev/null ||
        { echo "migration: vork verify did not prove the $format outputs" >&2; exit 1; }
    rates=()
    for jobs in 1 "$cores"; do
        prepare=nothing
        rates+=("$(best "$vork" verify "$work/report.jsonl" --to "$work/out" --jobs "$jobs" --quiet)")
    done
    printf '%-28s %10s %10s\n' "verify ($format outputs)" "${rates[@]}"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
