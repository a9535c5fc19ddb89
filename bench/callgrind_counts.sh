#!/usr/bin/env bash
# Runs a benchmark program's --count-instructions under callgrind and prints one
# line "KIND/PAGE INSTRUCTIONS" per measured call, in the order they ran: the
# program brackets each call with callgrind client requests, naming the dump. The
# instrumentation starts with the first request, so what the program prepares
# first (the page set) is not counted. Usage: bench/callgrind_counts.sh PROGRAM.
set -euo pipefail
program=$1
[ -x "$program" ] || { echo "no $program: build the native preset first" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/cg.out" \
    "$program" --count-instructions >/dev/null 2>"$out/log" || { cat "$out/log" >&2; exit 1; }
for f in $(ls -v "$out"/cg.out.*); do
    label=$(sed -n 's/^desc: Trigger: Client Request: //p' "$f")
    total=$(sed -n 's/^totals: //p' "$f" | head -1)
    [ -n "$label" ] && echo "$label $total"
done
