#!/usr/bin/env bash
# release_shape.sh OBJDUMP WINDRES BINARY VERSION: a shipped binary as it is released. Without
# DWARF (no .debug_ sections, no symbol table, no .gnu_debuglink: its symbols are in its PDB, which
# pdb_match.py checks); a TimeDateStamp that is not zero (the link's hash of the content); a
# version resource that carries VERSION, names the file and says whose it is and under which
# licence.
set -euo pipefail
objdump=$1
windres=$2
binary=$3
version=$4
name=$(basename "$binary")
failed=0
fail() {
    echo "FAILED: $*"
    failed=1
}

sections=$("$objdump" -h "$binary")
if grep -qE '^\s*[0-9]+ \.debug_' <<<"$sections"; then
    fail "debug sections left in $name"
fi
symbols=$("$objdump" -t "$binary" | sed '1,/^SYMBOL TABLE:/d' | grep -v '^no symbols$' | grep -c . || true)
[ "$symbols" -eq 0 ] || fail "$name keeps $symbols symbols"

if grep -qE '^\s*[0-9]+ \.gnu_debuglink' <<<"$sections"; then
    fail "$name links to a DWARF debug file (.gnu_debuglink)"
fi

# The COFF header's TimeDateStamp, 8 bytes after the "PE\0\0" signature.
at=$(od -An -t u4 -j 60 -N 4 "$binary" | tr -d ' ')
stamp=$(od -An -t u4 -j $((at + 8)) -N 4 "$binary" | tr -d ' ')
[ "$stamp" -ne 0 ] || fail "TimeDateStamp 0: a symbol store keys the binary by it"

resource=$("$windres" -i "$binary" -O rc 2>/dev/null || true)
IFS=. read -r major minor patch <<<"$version"
grep -qE "^ FILEVERSION $major, $minor, $patch, 0$" <<<"$resource" || fail "FILEVERSION is not $version"
grep -qE "^ PRODUCTVERSION $major, $minor, $patch, 0$" <<<"$resource" || fail "PRODUCTVERSION is not $version"
for field in "FileVersion=$version" "ProductVersion=$version" "ProductName=Orvane" \
    "OriginalFilename=$name" "InternalName=${name%.*}" "CompanyName=The Orvane developers" \
    "LegalCopyright=Copyright (c) 2026 The Orvane developers. MIT License."; do
    key=${field%%=*} value=${field#*=}
    grep -qF "VALUE \"$key\", \"$value\"" <<<"$resource" || fail "$key is not \"$value\""
done
grep -qE 'VALUE "FileDescription", "[^"]+"' <<<"$resource" || fail "no FileDescription"

if [ $failed -eq 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit $failed
