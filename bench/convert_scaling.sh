#!/usr/bin/env bash
# How `vork convert` scales with the cores: renders document pages (or reuses the
# pages rendered before), encodes them as VORK once, then converts the folder with
# 1 job and with one job per core, and prints pages per second and the ratio.
#
#   bench/convert_scaling.sh [BUILD_DIR] [PAGES] [FORMAT]
#     BUILD_DIR  build tree holding tools/vork (default: build/native)
#     PAGES      files in the converted folder (default: 512)
#     FORMAT     tiff, pdf, png or pbm (default: tiff)
#   Environment: RUNS (timed runs per job count, best kept; default 3), DPI (200),
#   DISTINCT (different pages rendered; the folder repeats them; default 64).
# A run of a few hundred milliseconds is dominated by start-up and the last files
# of the batch, so the folder holds many files even though the pages repeat.
#
# Pages come from the PDF manuals of installed packages, rendered by ghostscript;
# without any PDF, a PostScript text page of our own is rendered. A benchmark, not
# a test: the figures depend on the machine.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/native}
case $build in /*) ;; *) build="$root/$build" ;; esac
pages=${2:-512}
distinct=${DISTINCT:-64}
format=${3:-tiff}
runs=${RUNS:-3}
dpi=${DPI:-200}
vork="$build/tools/vork"
[ -x "$vork" ] || { echo "convert_scaling: $vork is missing; build the tool first" >&2; exit 2; }
command -v gs >/dev/null || { echo "convert_scaling: ghostscript (gs) is needed to render pages" >&2; exit 2; }

cache="$build/bench-pages/$dpi"
mkdir -p "$cache/pbm" "$cache/vork"

# ---- pages: rendered once, kept in the build tree
[ "$distinct" -le "$pages" ] || distinct=$pages
rendered=$(find "$cache/pbm" -name '*.pbm' | wc -l)
if [ "$rendered" -lt "$distinct" ]; then
    echo "rendering $distinct pages at $dpi dpi into $cache/pbm ..." >&2
    mapfile -t pdfs < <(ls /usr/share/doc/*/*.pdf 2>/dev/null || true)
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    if [ "${#pdfs[@]}" -gt 0 ]; then
        # Round-robin over the manuals, up to 40 pages from each.
        for pdf in "${pdfs[@]}"; do
            name=$(basename "$pdf" .pdf)
            gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pbmraw -r"$dpi" -dFirstPage=1 -dLastPage=40 \
                -sOutputFile="$tmp/$name-%03d.pbm" "$pdf" >/dev/null 2>&1 || true
        done
    fi
    if [ -z "$(ls "$tmp" 2>/dev/null)" ]; then
        {
            echo '%!PS'
            echo '/Times-Roman findfont 11 scalefont setfont'
            for line in $(seq 0 55); do
                echo "72 $((740 - line * 12)) moveto (Line $line: each row is coded against the row above it.) show"
            done
            echo '2 setlinewidth 72 60 moveto 540 60 lineto stroke showpage'
        } >"$tmp/text.ps"
        gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pbmraw -r"$dpi" -sOutputFile="$tmp/text-000.pbm" "$tmp/text.ps"
    fi
    mapfile -t made < <(ls "$tmp"/*.pbm)
    # Repeat the rendered pages as needed to reach the count.
    for ((i = 0; i < distinct; i++)); do
        cp "${made[$((i % ${#made[@]}))]}" "$(printf '%s/page-%04d.pbm' "$cache/pbm" "$i")"
    done
fi

# ---- VORK files: encoded once with the tool
for ((i = 0; i < distinct; i++)); do
    pbm=$(printf '%s/page-%04d.pbm' "$cache/pbm" "$i")
    out=$(printf '%s/page-%04d.vork' "$cache/vork" "$i")
    [ -s "$out" ] && [ "$out" -nt "$vork" ] || "$vork" encode --overwrite "$pbm" "$out"
done
folder=$(mktemp -d)
trap 'rm -rf "$folder" "${tmp:-}"' EXIT
for ((i = 0; i < pages; i++)); do
    ln -s "$(printf '%s/page-%04d.vork' "$cache/vork" "$((i % distinct))")" \
        "$(printf '%s/file-%05d.vork' "$folder" "$i")"
done
bytes=$(for ((i = 0; i < distinct; i++)); do printf '%s/page-%04d.vork\n' "$cache/vork" "$i"; done |
    xargs cat | wc -c)
size=$(head -c 24 "$cache/vork/page-0000.vork" | od -An -tu2 -j16 -N4 | awk '{print $1 " x " $2}')

# ---- timed conversions
best_rate() {  # jobs -> "pages/s cpu-ms/page" of the fastest of $runs runs
    local jobs=$1 best=0 cpu=0 times wall rate
    local TIMEFORMAT='%R %U %S'
    for ((r = 0; r < runs; r++)); do
        rm -rf "$folder.out"
        times=$( { time "$vork" convert "$folder" --to "$folder.out" --format "$format" \
            --jobs "$jobs" --quiet >/dev/null; } 2>&1 )
        read -r wall user sys <<<"$times"
        rate=$(awk -v n="$pages" -v w="$wall" 'BEGIN { printf "%.1f", n / w }')
        if awk -v x="$rate" -v y="$best" 'BEGIN { exit !(x > y) }'; then
            best=$rate
            cpu=$(awk -v n="$pages" -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", 1000 * (u + s) / n }')
        fi
    done
    rm -rf "$folder.out"
    echo "$best $cpu"
}

cores=$(nproc)
# Other work on the machine takes cores from the parallel run: show how busy it was.
echo "machine: $cores cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before the runs"
echo "pages: $pages files of $distinct distinct pages ($size pixels at $dpi dpi, $bytes bytes of VORK)"
echo "output: $format, best of $runs runs"
read -r one one_cpu <<<"$(best_rate 1)"
echo "1 job:            $one pages/s ($one_cpu ms CPU per page)"
read -r all all_cpu <<<"$(best_rate "$cores")"
echo "$cores jobs (cores): $all pages/s ($all_cpu ms CPU per page)"
awk -v a="$all" -v b="$one" -v c="$cores" \
    'BEGIN { printf "scaling ratio:    %.2f (ideal %d)\n", a / b, c }'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
