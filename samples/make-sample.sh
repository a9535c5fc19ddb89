#!/usr/bin/env bash
# Remakes sample.vork from sample-page.ps: ghostscript renders the page at 200 dpi
# as a bilevel image, our encoder writes it as VORK (variant 2: pair flags on).
# Needs a native build (build/native/tools/vork).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
vork="$root/build/native/tools/vork"
[ -x "$vork" ] || { echo "make-sample: build the native preset first ($vork missing)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pbmraw -r200 -sOutputFile="$tmp/page.pbm" "$here/sample-page.ps"
"$vork" encode --overwrite --variant 2 "$tmp/page.pbm" "$here/sample.vork"
"$vork" info "$here/sample.vork"
