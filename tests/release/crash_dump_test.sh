#!/usr/bin/env bash
# crash_dump_test.sh DIST VERSION SOURCE_DIR LLDB OBJCOPY WORK: a customer's crash inside the
# released DLL, read back as a maintainer reads it. For each architecture, a small host
# (crash_host.c, built here by the cross builds' clang and lld, linked statically) loads the release
# zip's Orvane.dll under Wine, in a prefix of its own, faults inside testExternal and writes a
# minidump from its unhandled-exception filter. lldb opens the dump with the zip's DLL and the
# symbols zip's PDB, as docs/developer.md ("Reading a crash") says, and its backtrace of the
# faulting thread must name testExternal (and the setStatusWords inlined in it) at the top, then
# the host's main right below the DLL's frames: the PDB matches the DLL, and the DLL's frames
# unwind to their caller.
set -uo pipefail
dist=$1 version=$2 source=$3 lldb=$4 objcopy=$5 work=$6
wine_run=$source/cmake/wine-run.sh
bound=300
passed=0 failed=0
pass() { echo "ok: $1"; passed=$((passed + 1)); }
fail() { echo "FAILED: $1"; failed=$((failed + 1)); }

# The prefixes go whatever happens, once their Wine servers have ended; the rest stays when a
# check failed, to be looked at.
prefixes=()
cleanup() {
    local prefix
    for prefix in "${prefixes[@]}"; do
        WINEPREFIX=$prefix timeout $bound wineserver -k 2>/dev/null
        WINEPREFIX=$prefix timeout $bound wineserver -w 2>/dev/null
        rm -rf "$prefix" "$prefix.lock"
    done
    prefixes=()
}
trap cleanup EXIT

rm -rf "$work"
mkdir -p "$work"
python3 -m zipfile -e "$dist/orvane-$version-windows.zip" "$work/windows" || exit 1
python3 -m zipfile -e "$dist/orvane-$version-symbols.zip" "$work/symbols" || exit 1

for arch in x86 x64; do
    if [ $arch = x86 ]; then triple=i686-w64-mingw32 unwind=-fasynchronous-unwind-tables; else triple=x86_64-w64-mingw32 unwind=; fi
    host=$work/host-$arch
    mkdir -p "$host"

    # As the release builds its own programs (packaging/release.cmake): CodeView into a PDB named
    # by file name alone, the static libraries' DWARF taken out, so lldb reads the PDB.
    gcc_dir=$(find /usr/lib/gcc/$triple -maxdepth 1 -name '*-win32' | sort | tail -1)
    # shellcheck disable=SC2086
    if (cd "$host" && clang --target=$triple --sysroot=/usr/$triple -fuse-ld=lld -B"$gcc_dir" \
        -L"$gcc_dir" -static -std=c99 -Wall -Wextra -Werror -O1 -g -gcodeview $unwind \
        -I "$work/windows/include" -Wl,--pdb= -Wl,--Xlink=-pdbaltpath:%_PDB% \
        -o crash_host.exe "$source/tests/release/crash_host.c" &&
        "$objcopy" --strip-debug crash_host.exe); then
        pass "$arch: crash_host built against the zip's include/orvane.h"
    else
        fail "$arch: crash_host built against the zip's include/orvane.h"
        continue
    fi

    prefix=$work/prefix-$arch
    prefixes+=("$prefix")
    # From the work folder, so the two Windows paths are relative ones that Wine's Z: drive maps.
    status=0
    run_output=$(cd "$work" && WINEPREFIX=$prefix timeout $((3 * bound)) "$wine_run" \
        "host-$arch/crash_host.exe" "windows\\$arch\\Orvane.dll" "crash-$arch.dmp" 2>&1) || status=$?
    if [ $status -eq 42 ] && [ -s "$work/crash-$arch.dmp" ]; then
        pass "$arch: the host faulted in Orvane.dll and wrote its dump ($(tail -1 <<<"$run_output"))"
    else
        fail "$arch: the host faulted in Orvane.dll and wrote its dump (exit status $status)"
        echo "$run_output" | sed 's/^/  /'
        continue
    fi
    WINEPREFIX=$prefix timeout $bound wineserver -w

    # The maintainer's commands: the zip's folder and the host's on the search path for the
    # dump's modules (lldb needs the DLL itself: it matches the PDB to the file, and unwinds with
    # its code and unwind data), then the symbols zip's PDB added to the DLL it matches. lldb-14
    # from Debian prints Python tracebacks on stderr at every command (its Python module is not
    # where it looks): they are kept apart, and left out of the errors shown when a check fails.
    lldb_output=$(cd "$work" && timeout $bound "$lldb" -b \
        -o "settings set target.exec-search-paths $work/windows/$arch $host" \
        -o "target create --core crash-$arch.dmp" \
        -o "target symbols add $work/symbols/$arch/Orvane.pdb" \
        -o "thread backtrace" 2>"$work/lldb-$arch.stderr")
    echo "$arch: lldb printed:"
    echo "$lldb_output" | sed 's/^/  /'
    frames=$(grep -E '^ *\*? *frame #[0-9]+:' <<<"$lldb_output" | sed -E 's/^ *\*? *//')
    checks_before=$failed

    if grep -qF "symbol file '$work/symbols/$arch/Orvane.pdb' has been added to '$work/windows/$arch/Orvane.dll'" \
        <<<"$lldb_output"; then
        pass "$arch: the symbols zip's PDB matches the zip's DLL in the dump"
    else
        fail "$arch: the symbols zip's PDB matches the zip's DLL in the dump"
    fi
    if grep -qE 'stop reason = Exception 0xc0000005' <<<"$lldb_output"; then
        pass "$arch: the thread backtraced is the one that faulted (access violation)"
    else
        fail "$arch: the thread backtraced is the one that faulted (access violation)"
    fi
    if grep -qE '^frame #0: 0x[0-9a-f]+ Orvane\.dll`testExternal \[inlined\] setStatusWords at external\.h:[0-9]+$' \
        <<<"$frames"; then
        pass "$arch: frame 0 is setStatusWords inlined in testExternal, with its line"
    else
        fail "$arch: frame 0 is setStatusWords inlined in testExternal, with its line"
    fi
    # The DLL's frames, then its caller: a walk that loses its way in the DLL repeats a DLL frame
    # or skips the host's main.
    dll_frames=$(awk '!/ Orvane\.dll`/ { exit } { n++ } END { print n + 0 }' <<<"$frames")
    below=$(sed -n "$((dll_frames + 1))p" <<<"$frames")
    if [ "$dll_frames" -ge 1 ] && [ "$dll_frames" -le 2 ] &&
        grep -qE '^frame #[0-9]+: 0x[0-9a-f]+ crash_host\.exe`main(\(.*\))? at crash_host\.c:[0-9]+$' <<<"$below"; then
        pass "$arch: below the DLL's $dll_frames frames, the host's main"
    else
        fail "$arch: below the DLL's frames (the first $dll_frames), the host's main (found: ${below:-nothing})"
    fi
    if [ $failed -ne $checks_before ]; then
        echo "  lldb's errors:"
        grep -vE '^(Traceback |  File "<string>"|ModuleNotFoundError: |NameError: )' \
            "$work/lldb-$arch.stderr" | sed 's/^/  /'
        # lldb's batch mode stops at a failed command: what the walk gives without the PDB.
        if ! grep -qF '(lldb) thread backtrace' <<<"$lldb_output"; then
            echo "  lldb's backtrace without the PDB:"
            (cd "$work" && timeout $bound "$lldb" -b \
                -o "settings set target.exec-search-paths $work/windows/$arch $host" \
                -o "target create --core crash-$arch.dmp" -o "image list" \
                -o "thread backtrace" 2>/dev/null) | sed 's/^/  /'
        fi
    fi
done

echo "$passed passed, $failed failed"
cleanup
trap - EXIT
[ $failed -eq 0 ] && rm -rf "$work"
[ $failed -eq 0 ]
