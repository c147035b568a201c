#!/usr/bin/env bash
# Runs a Windows program under 32-bit Wine with a prefix kept under the build tree, so runs are
# quiet and repeatable. The prefix lives beside the program's bin/ folder unless WINEPREFIX is set.
set -euo pipefail
prog=$1
shift
bindir=$(cd "$(dirname "$prog")" && pwd)
export WINEPREFIX=${WINEPREFIX:-$(dirname "$bindir")/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=win32
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
if [ ! -d "$WINEPREFIX" ]; then
    # Making a prefix takes a few seconds; do it once, under a lock, so parallel tests share it.
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        if [ ! -d "$WINEPREFIX" ]; then
            wineboot -i >/dev/null 2>&1 || true
            wineserver -w || true
        fi
    ) 9>"$WINEPREFIX.lock"
fi
# Make sure the program finds the DLL beside it, whatever the working directory.
cd "$bindir"
exec wine "$prog" "$@"
