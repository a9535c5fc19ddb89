#!/usr/bin/env bash
# Checks the symbols that installed archives define: every C++ symbol lives in a
# namespace (ours is vork, with internals in vork::detail; the standard
# library's template code comes along), no C symbol of ours is global but the
# C API's vork_* functions, and no
# test machinery (the stand-in kernel's ledger, fault plan or control table) is
# shipped. Usage: check-symbols.sh ARCHIVE...
set -uo pipefail
if [ $# -eq 0 ]; then
    echo "usage: $0 ARCHIVE..." >&2
    exit 2
fi

status=0
for archive in "$@"; do
    # Defined, global symbols only: name in the third column, upper-case type.
    symbols=$(nm --defined-only "$archive" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[A-Z]$/ {print $3}' | sort -u)
    # C++ names: a namespace first (vork, std and its abbreviations, __gnu_cxx),
    # also for vtables, typeinfo, guard variables and entities local to such a
    # function. Unwinder references and the standard headers' inline placement
    # forms of operator new and delete (kept in unoptimised builds) pass.
    outside=$(grep -vE '^(DW\.ref\.|vork_[a-z0-9_]+$|_Z(n[wa]|d[la])|_ZZ?(T[VIST]|GV|Th|Tv)?(N[KVr]*)?(4vork|St|S[absiod]|9__gnu_cxx))' <<<"$symbols" | grep -v '^$')
    if [ -n "$outside" ]; then
        echo "$archive: symbols outside a namespace:"
        c++filt <<<"$outside" | sed 's/^/  /'
        status=1
    fi
    machinery=$(c++filt <<<"$symbols" | grep -Ei 'vkernel|KernelControl|KernelLedger|KernelCallLog|failAllocations')
    if [ -n "$machinery" ]; then
        echo "$archive: test machinery shipped:"
        sed 's/^/  /' <<<"$machinery"
        status=1
    fi
done
[ "$status" -eq 0 ] && echo "check-symbols: $# archives define only namespaced symbols and no test machinery"
exit "$status"
