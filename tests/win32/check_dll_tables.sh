#!/usr/bin/env bash
# Reads the export and import tables of the two DLLs, as the Windows loader will
# see them, and fails on any deviation from what the host expects:
#   vorkflt.dll exports exactly ordinal 1 DllMain, 100 fltInfo, 101 fltLoad, by name;
#   it imports from VKERNEL.DLL by ordinal only, exactly the twelve host kernel
#   ordinals, and from no DLL but KERNEL32.dll, USER32.dll and msvcrt.dll besides;
#   VKERNEL.DLL exports exactly those twelve ordinals and no name.
# usage: check_dll_tables.sh OBJDUMP vorkflt.dll VKERNEL.DLL
set -euo pipefail
export LC_ALL=C

objdump=$1
filter=$2
kernel=$3
kernel_ordinals="97 98 126 176 181 182 184 185 282 283 285 327"
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

expect_equal() {  # what got expected
    if [ "$2" != "$3" ]; then
        fail "$1: got [$2], expected [$3]"
    else
        echo "ok: $1: $2"
    fi
}

# "ordinal name" for every named export; ordinal = index in the table + base.
named_exports() {
    "$objdump" -p "$1" | awk '
        /^Ordinal Base/ { base = $3 }
        /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
        names && /^\t\[/ { gsub(/[\[\]]/, " "); print $1 + base, $2; next }
        names && !/^\t/ { names = 0 }'
}

# Every ordinal in the export address table.
exported_ordinals() {
    "$objdump" -p "$1" | awk '
        /^Export Address Table -- Ordinal Base/ { table = 1; next }
        table && /\+base\[/ { sub(/.*\+base\[ */, ""); sub(/\].*/, ""); print; next }
        table && !/^\t/ { table = 0 }' | sort -n | tr '\n' ' ' | sed 's/ $//'
}

# "DLL<TAB>hint-or-ordinal<TAB>name<TAB>kind" for every imported function; kind is
# "ordinal" when the thunk has its top bit set (import by ordinal), else "name".
imports() {
    "$objdump" -p "$1" | awk '
        /^\tDLL Name:/ { dll = $3; next }
        dll && /^\tvma:/ { next }
        dll && /^\t[0-9a-f]+\t/ {
            split($0, f, /[ \t]+/)
            kind = (length(f[2]) == 8 && f[2] ~ /^[89a-f]/) ? "ordinal" : "name"
            print dll "\t" f[3] "\t" f[4] "\t" kind
            next
        }
        dll && /^$/ { dll = "" }'
}

for file in "$filter" "$kernel"; do
    [ -f "$file" ] || { echo "FAIL: $file does not exist"; exit 1; }
done

echo "== $filter: exports"
expect_equal "named exports" "$(named_exports "$filter" | sort -n | tr '\n' ',' | sed 's/,$//')" \
    "1 DllMain,100 fltInfo,101 fltLoad"
expect_equal "export ordinals" "$(exported_ordinals "$filter")" "1 100 101"

echo "== $filter: imports"
filter_imports=$(imports "$filter")
dlls=$(printf '%s\n' "$filter_imports" | cut -f1 | sort -u | tr '\n' ' ' | sed 's/ $//')
expect_equal "imported DLLs" "$dlls" "KERNEL32.dll USER32.dll VKERNEL.DLL msvcrt.dll"
for runtime in libgcc libstdc++ libwinpthread; do
    if printf '%s\n' "$dlls" | grep -qi "$runtime"; then fail "imports from a $runtime DLL"; fi
done
vkernel_imports=$(printf '%s\n' "$filter_imports" | awk -F'\t' '$1 == "VKERNEL.DLL"')
named=$(printf '%s\n' "$vkernel_imports" | awk -F'\t' '$3 != "<none>" || $4 != "ordinal"' | cut -f2,3 | tr '\n' ' ')
expect_equal "VKERNEL.DLL imports by name" "${named% }" ""
expect_equal "VKERNEL.DLL ordinals" \
    "$(printf '%s\n' "$vkernel_imports" | cut -f2 | sort -n | tr '\n' ' ' | sed 's/ $//')" \
    "$kernel_ordinals"

echo "== $kernel: exports"
expect_equal "named exports" "$(named_exports "$kernel" | tr '\n' ',' | sed 's/,$//')" ""
expect_equal "export ordinals" "$(exported_ordinals "$kernel")" "$kernel_ordinals"

if [ "$failures" -ne 0 ]; then
    echo "$failures deviation(s)"
    exit 1
fi
echo "all tables as expected"
