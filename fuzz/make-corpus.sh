#!/usr/bin/env bash
# Remakes the fuzz corpus in fuzz/corpus/<target>: renders pages (our sample page
# and a page of a PDF manual from Debian's packages) with ghostscript, writes the
# seeds with make_fuzz_corpus and, for the image readers, PBM, PNG and TIFF files
# of those images with netpbm; then minimises seeds and the present corpus
# together with -merge=1, so that only inputs adding coverage stay. Reproducers of
# findings live in fuzz/regressions and are never merged away.
# Needs the fuzz preset built (cmake --preset fuzz && cmake --build --preset fuzz).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bin="$root/build/fuzz/fuzz"
[ -x "$bin/make_fuzz_corpus" ] || { echo "make-corpus: build the fuzz preset first" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

render() {  # source dpi first-page output
    gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pbmraw -r"$2" -dFirstPage="$3" -dLastPage="$3" \
        -sOutputFile="$4" "$1"
}
pages=()
render "$root/samples/sample-page.ps" 300 1 "$tmp/sample-300dpi.pbm" && pages+=("$tmp/sample-300dpi.pbm")
pdf=/usr/share/doc/libtasn1-doc/libtasn1.pdf
if [ -f "$pdf" ]; then
    render "$pdf" 150 28 "$tmp/manual-150dpi.pbm" && pages+=("$tmp/manual-150dpi.pbm")
fi
"$bin/make_fuzz_corpus" "$tmp/seeds" "${pages[@]}"
cp "$root/samples/sample.vork" "$tmp/seeds/library/long-sample"

# Image reader seeds: small crops of the pages in every layout the readers take.
mkdir -p "$tmp/seeds/pbm_reader" "$tmp/seeds/png_reader" "$tmp/seeds/tiff_reader"
pamcut -width 200 -height 120 "${pages[0]}" > "$tmp/crop.pbm"
cp "$tmp/crop.pbm" "$tmp/seeds/pbm_reader/p4"
pamcut -width 40 -height 20 "$tmp/crop.pbm" | pnmtoplainpnm > "$tmp/seeds/pbm_reader/p1"
pnmtopng < "$tmp/crop.pbm" > "$tmp/seeds/png_reader/bilevel"
pnmtopng -interlace < "$tmp/crop.pbm" > "$tmp/seeds/png_reader/interlaced"
pgmramp -lr 64 32 | pnmtopng > "$tmp/seeds/png_reader/grey"
pgmramp -lr 64 32 | pgmtoppm red-blue | pnmtopng -alpha <(pgmramp -tb 64 32) > "$tmp/seeds/png_reader/alpha"
pgmramp -lr -maxval 65535 64 32 | pnmtopng > "$tmp/seeds/png_reader/grey16"
pgmramp -lr 64 32 | pgmtoppm red-blue | pnmquant 8 2>/dev/null | pnmtopng > "$tmp/seeds/png_reader/palette"
pnmtotiff -g4 "$tmp/crop.pbm" > "$tmp/seeds/tiff_reader/g4" 2>/dev/null
pnmtotiff -lzw "$tmp/crop.pbm" > "$tmp/seeds/tiff_reader/lzw" 2>/dev/null
pnmtotiff -none -minisblack "$tmp/crop.pbm" > "$tmp/seeds/tiff_reader/minisblack" 2>/dev/null
pgmramp -lr 64 32 | pnmtotiff -packbits > "$tmp/seeds/tiff_reader/grey" 2>/dev/null

for dir in "$tmp"/seeds/*/; do
    short=$(basename "$dir")
    target="$bin/${short}_fuzz"
    [ -x "$target" ] || continue
    mkdir -p "$here/corpus/$short" "$tmp/merged/$short"
    "$target" -merge=1 -rss_limit_mb=2560 -malloc_limit_mb=600 -timeout=20 \
        "$tmp/merged/$short" "$here/corpus/$short" "$dir" 2>"$tmp/merge-$short.log" ||
        { cat "$tmp/merge-$short.log" >&2; exit 1; }
    rm -rf "$here/corpus/$short"
    mv "$tmp/merged/$short" "$here/corpus/$short"
    echo "$short: $(ls "$here/corpus/$short" | wc -l) files, $(du -sh "$here/corpus/$short" | cut -f1)"
done
