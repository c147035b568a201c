#!/usr/bin/env bash
# Runs the benchmarks and prints their tables: the happy path against its floor, blocking time
# under faults on the virtual clock, wall time per call of the shipped DLL under Wine beside the
# native build's, for both shipped DLLs, and the search's cost with other HID interfaces present.
# Usage: bench/run.sh <native build dir> <win32 build dir> <win64 build dir>
# (`./dev bench` builds the `bench`, `win32` and `win64` presets and calls it with them).
set -euo pipefail
if [ $# -ne 3 ]; then
    sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
fi
root=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
native=$(cd "$1" && pwd)
win32=$(cd "$2" && pwd)
win64=$(cd "$3" && pwd)

cpu=$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
echo "== Orvane benchmarks: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "== Machine: $(nproc) CPUs, ${cpu:-unknown CPU}, $(uname -sr), $(wine --version 2>/dev/null || echo 'no wine'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo

status=0
figures32=$(mktemp)
figures64=$(mktemp)
trap 'rm -f "$figures32" "$figures64"' EXIT
# The shipped DLLs first: their figures go into the native program's tables.
for build in 32 64; do
    dir=win$build
    out=figures$build
    if ! "$root/cmake/wine-run.sh" "${!dir}/bin/orvane_bench_win32.exe" >"${!out}"; then
        echo "bench: the $build-bit Windows program failed; its columns have no figures" >&2
        status=1
    fi
done
# Debian's libbenchmark is built without NDEBUG, so Google Benchmark warns of itself below.
echo "Note: Google Benchmark's \"Library was built as DEBUG\" below is about Debian's libbenchmark"
echo "package, not this build (the bench preset is optimised); every figure is timed by the bench's"
echo "own clock reads, so the library's build type does not enter them."
echo
"$native/bin/orvane_bench" --wine32 "$figures32" --wine64 "$figures64" || status=1
exit $status
