#!/usr/bin/env bash
# Runs the benchmarks and prints their tables: the happy path against its floor, blocking time
# under faults on the virtual clock, and wall time per call of the shipped DLL under Wine beside
# the native build's. Usage: bench/run.sh <native build dir> <win32 build dir>
# (`./dev bench` builds the `bench` and `win32` presets and calls it with them).
set -euo pipefail
if [ $# -ne 2 ]; then
    sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
fi
root=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
native=$(cd "$1" && pwd)
win32=$(cd "$2" && pwd)

cpu=$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
echo "== Orvane benchmarks: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "== Machine: $(nproc) CPUs, ${cpu:-unknown CPU}, $(uname -sr), $(wine --version 2>/dev/null || echo 'no wine'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo

status=0
figures=$(mktemp)
trap 'rm -f "$figures"' EXIT
# The shipped DLL first: its figures go into the native program's third table.
if ! "$root/cmake/wine-run.sh" "$win32/bin/orvane_bench_win32.exe" >"$figures"; then
    echo "bench: the Windows program failed; table 3 has no Wine figures" >&2
    status=1
fi
"$native/bin/orvane_bench" --wine "$figures" || status=1
exit $status
