#!/usr/bin/env bash
# Instructions per page encode, counted by callgrind (repeatable where wall times
# on a shared machine are not): the VORK encoder's default coding against libtiff's
# G4 encoder, one encode each of every page that encode_bench has cached.
# Usage: bench/count_encode_instructions.sh [BUILD_DIR] (default build/native);
# prints one line per page, counts in millions, then the median and highest ratio,
# then the wide rows' counts (twice the width should be twice the count).
set -euo pipefail
build=${1:-build/native}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$(dirname "$0")/callgrind_counts.sh" "$build/bench/encode_bench" >"$out/counts"
grep '^wide/' "$out/counts" >"$out/wide" || true
grep -v '^wide/' "$out/counts" | awk '
    { split($1, k, "/"); ir[k[2], k[1]] = $2; if (!(k[2] in seen)) { seen[k[2]] = 1; order[n++] = k[2] } }
    END {
        for (i = 0; i < n; ++i) {
            p = order[i]
            printf "%-26s %10.2f %10.2f %7.2f\n", p, ir[p, "vork"] / 1e6, ir[p, "g4"] / 1e6, ir[p, "vork"] / ir[p, "g4"]
        }
    }' >"$out/table"
printf "%-26s %10s %10s %7s\n" page "VORK M" "G4 M" ratio
cat "$out/table"
sort -n -k4 "$out/table" | awk '{ r[++n] = $4 } END {
    printf "VORK / G4 encode instructions over %d pages: median %.2f, highest %.2f\n", n, r[int((n + 1) / 2)], r[n] }'
# The wide rows (no G4 counterpart): instructions per encode, in millions.
printf "%-26s %10s\n" "wide rows, escape 3" "VORK M"
awk '{ sub(/^wide\//, "", $1); printf "%-26s %10.2f\n", $1, $2 / 1e6 }' "$out/wide"
