#!/usr/bin/env bash
# Runs one Win32 program under Wine for CTest: wine-run.sh PREFIX PROGRAM [ARGS...]
# The prefix is made on first use (under a lock, since CTest runs tests in
# parallel), Wine stays quiet, and a lingering wineserver keeps later starts fast.
# The program's output goes through files, not pipes: the first Wine process of a
# server starts Wine's own background services, which inherit its standard
# handles and live as long as the server, so a pipe would stay open (and CTest
# wait) long after the program ended. Carriage returns are taken out, so that
# CTest and GoogleTest's test discovery read ordinary lines.
set -uo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 WINEPREFIX PROGRAM [ARGS...]" >&2
    exit 2
fi
export WINEPREFIX="$1"
shift
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs in a fresh prefix; no display needed.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

WINE=${WINE:-wine}
WINESERVER=${WINESERVER:-wineserver}

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            "$WINE" wineboot --init >/dev/null 2>&1
            "$WINESERVER" -w
        fi
    ) 9>"$WINEPREFIX.lock"
fi

# A server that lingers for a minute after its last client: started once, it
# serves every test of a run. A second start finds it running and does nothing.
"$WINESERVER" -p60 >/dev/null 2>&1 || true

out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$WINE" "$@" </dev/null >"$out" 2>"$err"
status=$?
tr -d '\r' <"$out"
tr -d '\r' <"$err" >&2
exit "$status"
