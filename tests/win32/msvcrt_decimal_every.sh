#!/usr/bin/env bash
# Every float a reading can be (|value| < 6e8, both signs: about 2.6 billion) printed by the DLL's
# formatter and by msvcrt's own "%f" under Wine, compared byte for byte. Too long for CI, so run by
# hand, split across processes:
#
#   tests/win32/msvcrt_decimal_every.sh build/win32/bin/orvane_msvcrt_decimal_test.exe [PARTS]
#
# (the same with build/win64 for the 64-bit run). PARTS defaults to 8. Prints each part's result,
# the total compared and the wall time; exits non-zero when any value differs or a part fails.
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: msvcrt_decimal_every.sh PROGRAM.exe [PARTS]" >&2
    exit 2
fi
program=$1
parts=${2:-8}
run=$(dirname "$(readlink -f "$0")")/../../cmake/wine-run.sh
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

start=$(date +%s)
pids=()
for part in $(seq 1 "$parts"); do
    "$run" "$program" --every "$part/$parts" >"$logs/$part.raw" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || status=1
done
seconds=$(($(date +%s) - start))

total=0
for part in $(seq 1 "$parts"); do
    # The console's line ends are CRLF under Wine.
    tr -d '\r' <"$logs/$part.raw" >"$logs/$part.log"
    echo "part $part/$parts: $(grep -E '^floats ' "$logs/$part.log" || true)"
    grep -E '^FAILED' "$logs/$part.log" || true
    line=$(grep -E '^[0-9]+ values compared' "$logs/$part.log" || true)
    summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$logs/$part.log" || true)
    echo "  $line; $summary"
    if [ -z "$summary" ] || [ "${summary#* passed, }" != "0 failed" ]; then
        status=1
    fi
    count=${line%% *}
    total=$((total + ${count:-0}))
done
echo "$total values compared with msvcrt's \"%f\" in $seconds s ($parts processes)"
exit $status
