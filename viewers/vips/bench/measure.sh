#!/usr/bin/env bash
# Peak memory (maximum resident set size) of libvips' tools on VORK pages through
# our loader module, against the same page as PNG through libvips' own loader:
# the sample page rendered at 600 and 1200 dpi. Needs a native build.
#
#   viewers/vips/bench/measure.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build="$root/build/native"
vork="$build/tools/vork"
export VIPSHOME="$build/viewers/vips/vipshome"
[ -x "$vork" ] || { echo "measure: build the native preset first" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

peak() {  # prints the peak RSS in MB of the command
    /usr/bin/time -f %M "$@" 2>"$tmp/time" >/dev/null || { cat "$tmp/time" >&2; exit 1; }
    echo "$(( $(tail -1 "$tmp/time") / 1024 )) MB"
}

echo "a 200 dpi page first, for what libvips itself takes"
for dpi in 200 600 1200; do
    gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pbmraw -r$dpi -sOutputFile="$tmp/page.pbm" "$root/samples/sample-page.ps"
    "$vork" encode --overwrite --variant 2 --escape-width 6 "$tmp/page.pbm" "$tmp/page.vork" >/dev/null
    "$vork" decode --overwrite "$tmp/page.vork" "$tmp/page.png" >/dev/null
    size=$(vipsheader "$tmp/page.vork" | sed -E 's/.*: ([0-9]+x[0-9]+).*/\1/')
    echo "$dpi dpi: $size, VORK $(stat -c %s "$tmp/page.vork") bytes"
    for input in page.vork page.png; do
        rm -rf "$tmp/tiles"
        echo "  $input: vips copy to PNG $(peak vips copy "$tmp/$input" "$tmp/out.png");" \
             "vipsthumbnail -s 256 $(peak vipsthumbnail "$tmp/$input" -s 256 -o "$tmp/thumb.png");" \
             "dzsave --layout iiif3 $(peak vips dzsave "$tmp/$input" "$tmp/tiles" --layout iiif3 --suffix .png)"
    done
done
