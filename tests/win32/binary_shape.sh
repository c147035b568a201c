#!/usr/bin/env bash
# The shipped DLL's shape, read from its headers: the build's PE format (pei-i386 for the 32-bit
# DLL, pei-x86-64 for the 64-bit one), exactly one export (getXtable, by name, undecorated), and
# imports from Windows system DLLs only, so it loads on a stock Windows as it is. The DLL is the
# stripped one that ships; its symbols are read from its debug file.
set -euo pipefail
objdump=$1
format=$2
dll=$3
debug=$4
headers=$("$objdump" -p "$dll")
failed=0
fail() {
    echo "FAILED: $*"
    failed=1
}

"$objdump" -f "$dll" | grep -q "file format $format\$" || fail "not a $format image"

# The export name table lists "[ordinal] name" rows under its heading.
exports=$(echo "$headers" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed 1d |
    sed -E 's/^\s*\[\s*[0-9]+\]\s*//' | sed '/^$/d')
[ "$exports" = "getXtable" ] || fail "exports are [$exports], expected exactly getXtable"

allowed='^(KERNEL32|msvcrt|hid|SETUPAPI)\.dll$'
imports=$(echo "$headers" | sed -n 's/^\s*DLL Name: //p')
[ -n "$imports" ] || fail "no import table found"
while read -r name; do
    [ -z "$name" ] && continue
    echo "$name" | grep -qiE "$allowed" || fail "imports $name, which is not a Windows system DLL"
done <<<"$imports"

# No static constructors or destructors of the library's own: loading runs no code of ours. The
# shipped DLL has no symbol table, so the symbols come from its debug file, which must hold them
# (the constructor list is always there) lest an empty list pass.
nm=${objdump%objdump}nm
symbols=$("$nm" "$debug")
grep -qE ' _{2,3}CTOR_LIST__$' <<<"$symbols" || fail "$debug holds no symbol table"
statics=$(grep -E '_GLOBAL__sub_[ID]_' <<<"$symbols" || true)
[ -z "$statics" ] || fail "static constructors or destructors: $statics"

echo "exports: $exports"
echo "imports: $(echo $imports)"
if [ $failed -eq 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit $failed
