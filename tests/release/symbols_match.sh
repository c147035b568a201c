#!/usr/bin/env bash
# symbols_match.sh DIST VERSION PDBUTIL WORK: the symbols zip holds exactly one PDB for each binary
# of the release zip, and each matches its binary (tests/win32/pdb_match.py: the CodeView record's
# GUID, age and bare file name, the stamp, the functions), so a debugger given the two unpacked
# side by side, or a symbol store fed both, loads the right symbols.
set -uo pipefail
dist=$1 version=$2 pdbutil=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work/windows" "$work/symbols"
python3 -m zipfile -e "$dist/orvane-$version-windows.zip" "$work/windows" || exit 1
python3 -m zipfile -e "$dist/orvane-$version-symbols.zip" "$work/symbols" || exit 1
passed=0 failed=0
listing=$(cd "$work/symbols" && find . -type f | sort | tr '\n' ' ')
expected="./x64/Orvane.pdb ./x64/orvane-host.pdb ./x86/Orvane.pdb ./x86/orvane-host.pdb "
if [ "$listing" = "$expected" ]; then
    passed=$((passed + 1))
else
    echo "FAILED: the symbols zip holds [$listing], expected [$expected]"
    failed=$((failed + 1))
fi
for arch in x86 x64; do
    for binary in Orvane.dll orvane-host.exe; do
        case $binary in
        Orvane.dll) functions="getXtable readLuminance readSamples lightLED testExternal DllMain" ;;
        *) functions="main runProbe readLuminance" ;;
        esac
        # shellcheck disable=SC2086
        if python3 "$here/../win32/pdb_match.py" "$pdbutil" "$work/windows/$arch/$binary" \
            "$work/symbols/$arch/${binary%.*}.pdb" $functions | sed "s|^|$arch/|"; then
            passed=$((passed + 1))
        else
            failed=$((failed + 1))
        fi
    done
done
echo "$passed passed, $failed failed"
[ $failed -eq 0 ] && rm -rf "$work"
[ $failed -eq 0 ]
