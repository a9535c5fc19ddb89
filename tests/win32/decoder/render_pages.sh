#!/usr/bin/env sh
# Renders the document pages that the Wine decode tests read: two pages of a PDF
# shipped with the system's documentation at 200 and 300 dpi, as PBM; the sample
# page of our own when no such PDF is there.
set -eu
out=$1
fallback=$2
mkdir -p "$out"
pdf=""
for candidate in /usr/share/doc/libtasn1-doc/*.pdf /usr/share/doc/shared-mime-info/*.pdf; do
  if [ -f "$candidate" ]; then pdf=$candidate; break; fi
done
for dpi in 200 300; do
  target="$out/page-$dpi.pbm"
  [ -s "$target" ] && continue
  if [ -n "$pdf" ]; then
    gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pbmraw -r$dpi -dFirstPage=3 -dLastPage=3 -sOutputFile="$target" "$pdf"
  else
    gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pbmraw -r$dpi -sOutputFile="$target" "$fallback"
  fi
done
