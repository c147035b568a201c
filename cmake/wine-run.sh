#!/usr/bin/env bash
# Runs a Windows program under Wine with a prefix kept under the build tree, so runs are quiet and
# repeatable. The program's own machine type picks the Wine: 32-bit Wine and a win32 prefix for an
# i386 program, 64-bit Wine and a win64 prefix for an x86-64 one. The prefix lives beside the
# program's bin/ folder unless WINEPREFIX is set. A relative program path is taken from where it
# is given, as any command would take it.
set -euo pipefail
if [ $# -lt 1 ]; then
    echo "usage: wine-run.sh PROGRAM.exe [ARGUMENT...]" >&2
    exit 2
fi
prog=$(readlink -f "$1")
shift
if [ ! -f "$prog" ]; then
    echo "wine-run.sh: no such program: $prog" >&2
    exit 127
fi
bindir=$(dirname "$prog")

# The PE header's machine field: 0x014c i386, 0x8664 x86-64.
pe_machine() {
    local at
    at=$(od -An -t u4 -j 60 -N 4 "$1" | tr -d ' ')
    od -An -t x2 -j $((at + 4)) -N 2 "$1" | tr -d ' '
}
case "$(pe_machine "$prog")" in
8664)
    export WINEARCH=win64
    wine=/usr/lib/wine/wine64
    ;;
*)
    export WINEARCH=win32
    wine=/usr/lib/wine/wine
    ;;
esac
export WINELOADER=$wine
export WINEPREFIX=${WINEPREFIX:-$(dirname "$bindir")/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No debugger for a crash: with winedbg, a program that dies of an unhandled exception exits 0,
# and its test would pass.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}
if [ ! -d "$WINEPREFIX" ]; then
    # Making a prefix takes a few seconds; do it once, under a lock, so parallel tests share it.
    # Each wait has a bound on a hang (about 15 s is usual here, a busy machine takes several
    # times that) and says what it gave up on.
    bound=300
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        if ! flock -w $bound 9; then
            echo "wine-run.sh: another run did not finish making the Wine prefix $WINEPREFIX within $bound s" >&2
            exit 1
        fi
        if [ ! -d "$WINEPREFIX" ]; then
            status=0
            timeout $bound "$wine" wineboot -i >/dev/null 2>&1 || status=$?
            if [ $status -eq 124 ]; then
                echo "wine-run.sh: wineboot did not make the Wine prefix $WINEPREFIX within $bound s" >&2
                # Half made: the next run starts it again, once its server, which writes into
                # it, has ended.
                WINEARCH='' wineserver -k 2>/dev/null || true
                WINEARCH='' timeout $bound wineserver -w || true
                rm -rf "$WINEPREFIX"
                exit 1
            fi
            status=0
            WINEARCH= timeout $bound wineserver -w || status=$?
            if [ $status -eq 124 ]; then
                echo "wine-run.sh: the Wine server of $WINEPREFIX did not end within $bound s of making it" >&2
                exit 1
            fi
        fi
    ) 9>"$WINEPREFIX.lock"
fi
# The program finds the DLL beside it whatever the working directory, since Windows looks in the
# program's own folder first.
exec "$wine" "$prog" "$@"
