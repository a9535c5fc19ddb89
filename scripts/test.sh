#!/usr/bin/env bash
# The whole test run: installs the dependencies, then configures, builds and tests
# every preset (native, native-sanitize, win32, web, and fuzz when fuzz/ has
# targets), each in its preset folder build/<preset>. web (the browser viewer)
# comes after native, whose tool its tests compare with. Prints a summary; exits
# non-zero if any step of any preset failed. VORK_JOBS sets the parallelism
# (default: all cores).
set -uo pipefail
cd "$(dirname "$0")/.."

./scripts/deps.sh || { echo "test: installing the dependencies failed"; exit 1; }

jobs=${VORK_JOBS:-$(nproc)}
presets=(native native-sanitize win32 web)
if grep -Eq '^[[:space:]]*add_(executable|library|test)[[:space:]]*\(' fuzz/CMakeLists.txt 2>/dev/null; then
    presets+=(fuzz)
fi

summary=()
failed=0
for preset in "${presets[@]}"; do
    echo
    echo "=================== preset $preset ==================="
    start=$SECONDS
    log="build/$preset-ctest.log"
    mkdir -p build
    if ! cmake --preset "$preset"; then
        summary+=("$preset: configure FAILED")
        failed=1
        continue
    fi
    build_start=$SECONDS
    if ! cmake --build --preset "$preset" -j "$jobs"; then
        summary+=("$preset: build FAILED after $((SECONDS - build_start)) s")
        failed=1
        continue
    fi
    build_time=$((SECONDS - build_start))
    test_start=$SECONDS
    ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    if [ "$preset" = win32 ] && command -v wineserver >/dev/null; then
        # The wrapper leaves a lingering wineserver for speed; the run is over.
        WINEPREFIX="$PWD/build/win32/wineprefix" wineserver -k >/dev/null 2>&1 || true
    fi
    counts=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
    [ -n "$counts" ] || counts="no test count (see $log)"
    if [ "$status" -ne 0 ]; then
        failed=1
        summary+=("$preset: FAILED: $counts (build $build_time s, tests $((SECONDS - test_start)) s)")
    else
        summary+=("$preset: ok: $counts (build $build_time s, tests $((SECONDS - test_start)) s)")
    fi
    echo "preset $preset took $((SECONDS - start)) s"
done

echo
echo "=================== summary ==================="
printf '%s\n' "${summary[@]}"
if [ "$failed" -ne 0 ]; then
    echo "test: FAILED"
    exit 1
fi
echo "test: all presets passed"
