#!/usr/bin/env bash
# binary_shape.sh OBJDUMP FORMAT BINARY PDB PDBUTIL: a shipped binary's shape, read from its headers.
#
# Orvane.dll: the build's PE format (pei-i386 for the 32-bit DLL, pei-x86-64 for the 64-bit one),
# exactly one export (getXtable, by name, undecorated, ordinal 1 of an export address table of one
# entry, whose ordinal base is 1), and exactly the imports its own code calls,
# from Windows KnownDLLs only (hid.dll is loaded from the system folder at run time, never
# imported). Loading runs nothing of ours but DllMain: no TLS directory, DllMain itself as the entry
# point, no static constructors or destructors, none of the MinGW run-time's start-up code.
# orvane-host.exe: no hid.dll import, and its manifest (asInvoker, Windows 7 to 11, long paths).
# Both: Windows 7 (6.1) as the oldest system in the header, and on i386 no SEH handlers.
#
# The binary is the one that ships, without a symbol table; its symbols are read from its PDB
# (PDBUTIL is llvm-pdbutil).
set -euo pipefail
objdump=$1
format=$2
binary=$3
pdb=$4
pdbutil=$5
name=$(basename "$binary")
headers=$("$objdump" -p "$binary")
failed=0
fail() {
    echo "FAILED: $name: $*"
    failed=1
}

"$objdump" -f "$binary" | grep -q "file format $format\$" || fail "not a $format image"

header() { # the value of one "Name<tabs>value" line of the optional header
    sed -n "s/^$1\s\+//p" <<<"$headers" | head -1
}
for field in MajorOSystemVersion:6 MinorOSystemVersion:1 MajorSubsystemVersion:6 \
    MinorSubsystemVersion:1; do
    [ "$(header "${field%:*}")" = "${field#*:}" ] ||
        fail "${field%:*} is $(header "${field%:*}"), expected ${field#*:}"
done
if [ "$format" = pei-i386 ]; then
    # IMAGE_DLLCHARACTERISTICS_NO_SEH
    (((16#$(header DllCharacteristics) & 0x400) != 0)) || fail "SEH handlers allowed (no --no-seh)"
fi

# Every import as "dll: function", the DLL name in lower case.
imports=$(awk '/DLL Name:/ { dll = tolower($3); next }
               /^\t[0-9a-f]+\t +[0-9]+ +[^ ]+$/ && dll != "" { print dll ": " $NF }' <<<"$headers" |
    sort)
[ -n "$imports" ] || fail "no import table found"
if grep -q '^hid\.dll:' <<<"$imports"; then
    fail "imports hid.dll, which the search path would find beside the host: $(grep '^hid' <<<"$imports" | tr '\n' ' ')"
fi

case $name in
*.dll)
    # The export name table lists "[ordinal] name" rows under its heading.
    exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" | sed 1d |
        sed -E 's/^\s*\[\s*[0-9]+\]\s*//' | sed '/^$/d')
    [ "$exports" = "getXtable" ] || fail "exports are [$exports], expected exactly getXtable"
    # A host that walks the address table by ordinal finds getXtable at 1 and no empty slot.
    ordinal_base=$(sed -n 's/^Export Address Table -- Ordinal Base \([0-9]*\).*/\1/p' <<<"$headers")
    [ "$ordinal_base" = 1 ] || fail "the export ordinal base is ${ordinal_base:-missing}, expected 1"
    slots=$(awk '/^\tExport Address Table[ \t]+[0-9a-f]+$/ { print $NF; exit }' <<<"$headers")
    [ "$slots" = 00000001 ] || fail "the export address table has ${slots:-no} entries, expected 00000001"
    getxtable=$(sed -n 's/^\t\[ *\([0-9]*\)\] +base\[ *\([0-9]*\)\] .*/\1 \2/p' <<<"$headers")
    [ "$getxtable" = "0 1" ] || fail "getXtable's address slot and ordinal are [$getxtable], expected [0 1]"

    # Exactly what the product calls: device setup, files and transfers, waits, the lock and the
    # session mutex, the loader for hid.dll; from the run-time, the heap, the diagnostic printf
    # and what the compiler calls for copies and lengths.
    expected=$(sort <<'EOF'
kernel32.dll: AcquireSRWLockExclusive
kernel32.dll: CancelIo
kernel32.dll: CloseHandle
kernel32.dll: CreateEventW
kernel32.dll: CreateFileW
kernel32.dll: CreateMutexExW
kernel32.dll: FreeLibrary
kernel32.dll: GetLastError
kernel32.dll: GetOverlappedResult
kernel32.dll: GetProcAddress
kernel32.dll: GetSystemDirectoryW
kernel32.dll: GetTickCount64
kernel32.dll: LoadLibraryExW
kernel32.dll: ReadFile
kernel32.dll: ReleaseMutex
kernel32.dll: ReleaseSRWLockExclusive
kernel32.dll: Sleep
kernel32.dll: WaitForSingleObject
kernel32.dll: WriteFile
msvcrt.dll: free
msvcrt.dll: malloc
msvcrt.dll: memcpy
msvcrt.dll: printf
msvcrt.dll: strlen
setupapi.dll: SetupDiDestroyDeviceInfoList
setupapi.dll: SetupDiEnumDeviceInterfaces
setupapi.dll: SetupDiGetClassDevsW
setupapi.dll: SetupDiGetDeviceInterfaceDetailW
EOF
    )
    extra=$(comm -23 <(echo "$imports") <(echo "$expected") | tr '\n' ' ')
    missing=$(comm -13 <(echo "$imports") <(echo "$expected") | tr '\n' ' ')
    [ -z "$extra" ] || fail "imports what the product does not call: $extra"
    [ -z "$missing" ] || fail "no longer imports (update the list if the code changed): $missing"

    # Entry 9 of the data directories: the TLS directory, whose callbacks would run at load.
    tls=$(sed -n 's/^Entry 9 \([0-9a-f]*\) \([0-9a-f]*\) .*/\1 \2/p' <<<"$headers")
    [[ $tls =~ ^0+\ 0+$ ]] || fail "has a TLS directory ($tls): its callbacks run at load"

    # The entry point is DllMain itself (_DllMain@12 on i386), not a run-time start-up routine.
    # The PDB's public symbols (every external one of the link) and its modules' procedures and
    # data (every one of the product's own, static ones too), as nm would list them: address, a
    # letter (T/t code, D/d data; capitals external), name. Section:offset is decimal.
    sections=$("$objdump" -h "$binary" | awk '$1 ~ /^[0-9]+$/ { print $1 + 1, $4 }')
    symbols=$("$pdbutil" dump --publics --symbols "$pdb" | awk -v sections="$sections" '
        function hex(text, i, value) {
            for (i = 1; i <= length(text); i++) value = value * 16 + index("0123456789abcdef", substr(tolower(text), i, 1)) - 1
            return value
        }
        function tohex(value, text) { # printf would stop at 32 bits in some awks
            do { text = substr("0123456789abcdef", value % 16 + 1, 1) text; value = int(value / 16) } while (value > 0)
            return text
        }
        BEGIN { n = split(sections, s, "\n"); for (i = 1; i <= n; i++) { split(s[i], f, " "); va[f[1] + 0] = hex(f[2]) } }
        match($0, /^ *[0-9]+ \| S_(PUB32|GPROC32|LPROC32|GDATA32|LDATA32) \[size = [0-9]+\] `/) {
            kind = $3; name = substr($0, RSTART + RLENGTH); sub(/`[^`]*$/, "", name); next_addr = 1; next
        }
        next_addr && match($0, /addr = [0-9]+:[0-9]+/) {
            split(substr($0, RSTART + 7, RLENGTH - 7), a, ":")
            letter = kind == "S_GPROC32" || (kind == "S_PUB32" && $0 ~ /flags = function/) ? "T" : kind == "S_LPROC32" ? "t" : kind == "S_LDATA32" ? "d" : "D"
            if ((a[1] + 0) in va) print tohex(va[a[1] + 0] + a[2]), letter, name
            next_addr = 0
        }')
    grep -qE ' _{2,3}CTOR_LIST__$' <<<"$symbols" || fail "$pdb holds no public symbols"
    base=$(header ImageBase)
    entry=$(header AddressOfEntryPoint)
    dllmain=$(awk '$2 == "T" && ($3 == "DllMain" || $3 == "_DllMain@12") { print $1; exit }' <<<"$symbols")
    if [ -z "$dllmain" ]; then
        fail "no DllMain in $pdb"
    elif ((16#$base + 16#$entry != 16#$dllmain)); then
        fail "the entry point ($entry) is not DllMain ($dllmain, image base $base)"
    fi

    # No static constructors or destructors of the library's own, and none of the run-time's
    # start-up: its entry routine, pseudo-relocation pass, TLS callbacks, frame registration,
    # exit handlers.
    statics=$(grep -E '_GLOBAL__sub_[ID]_|__cxx_global_var_init' <<<"$symbols" || true)
    [ -z "$statics" ] || fail "static constructors or destructors: $statics"
    startup=$(awk '$2 ~ /^[TtDdBb]$/ { print $3 }' <<<"$symbols" |
        grep -E '^_*(DllMainCRTStartup|_DllMainCRTStartup|pei386_runtime_relocator|mingw_TLScallback|tls_callback|gcc_register_frame|register_frame_info|do_global_ctors|main|atexit|onexit|mingw_vfprintf|mingw_pformat)(@[0-9]+)?$' ||
        true)
    [ -z "$startup" ] || fail "run-time start-up code linked in: $(echo $startup)"
    echo "exports: $exports"
    ;;
*.exe)
    # shell32 for CommandLineToArgvW: the wide command line.
    allowed='^(kernel32|msvcrt|setupapi|shell32)\.dll:'
    others=$(grep -vE "$allowed" <<<"$imports" | cut -d: -f1 | sort -u | tr '\n' ' ' || true)
    [ -z "$others" ] || fail "imports $others, which are not KnownDLLs"
    windres=${objdump%objdump}windres
    manifest=$("$windres" -i "$binary" -O rc 2>/dev/null | sed -n '/^1 24 /,/^END/p' || true)
    [ -n "$manifest" ] || fail "no manifest (resource 1 of type 24)"
    for wanted in 'requestedExecutionLevel level=""asInvoker""' \
        'supportedOS Id=""{35138b9a-5d96-4fbd-8e2d-a2440225f93a}""' \
        'supportedOS Id=""{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}""' \
        'supportedOS Id=""{1f676c76-80e1-4239-95bb-83d0f6d0da78}""' \
        'supportedOS Id=""{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}""' \
        '<longPathAware xmlns=""http://schemas.microsoft.com/SMI/2016/WindowsSettings"">true</longPathAware>'; do
        grep -qF "$wanted" <<<"$manifest" || fail "the manifest lacks $wanted"
    done
    ;;
esac

echo "imports: $(cut -d: -f1 <<<"$imports" | sort -u | tr '\n' ' ')($(wc -l <<<"$imports") functions)"
if [ $failed -eq 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit $failed
