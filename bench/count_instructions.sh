#!/usr/bin/env bash
# Instructions per page decode, counted by callgrind (repeatable where wall times
# on a shared machine are not): VORK default coding, the same without mode 11, VORK
# seeded coding and G4 through libtiff, one decode each. Usage: bench/count_instructions.sh [BUILD_DIR]
# (default build/native); prints one line per page, counts in millions.
set -euo pipefail
build=${1:-build/native}
"$(dirname "$0")/callgrind_counts.sh" "$build/bench/decode_bench" | awk '
    { split($1, k, "/"); ir[k[2], k[1]] = $2; if (!(k[2] in seen)) { seen[k[2]] = 1; order[n++] = k[2] } }
    END {
        printf "%-26s %9s %9s %9s %9s %7s %7s\n", "page", "VORK M", "no-11 M", "seeded M", "G4 M", "ratio", "no-11"
        for (i = 0; i < n; ++i) {
            p = order[i]
            printf "%-26s %9.2f %9.2f %9.2f %9.2f %7.2f %7.2f\n", p, ir[p, "vork"] / 1e6, ir[p, "norepeats"] / 1e6,
                   ir[p, "seeded"] / 1e6, ir[p, "g4"] / 1e6, ir[p, "vork"] / ir[p, "g4"], ir[p, "norepeats"] / ir[p, "g4"]
        }
    }'
