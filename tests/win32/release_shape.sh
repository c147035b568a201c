#!/usr/bin/env bash
# release_shape.sh OBJDUMP WINDRES BINARY VERSION: a shipped binary as it is released. Stripped (no
# debug sections, no symbol table) with a .gnu_debuglink naming BINARY.debug beside it by the
# debug file's CRC; no link timestamp; a version resource that carries VERSION, names the file and
# says whose it is and under which licence.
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

# The link: the debug file's name, NUL, padding to 4 bytes, then its CRC-32, least significant
# byte first.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
link=$scratch/link
objcopy=${objdump%objdump}objcopy
if "$objcopy" --dump-section .gnu_debuglink="$link" "$binary" "$scratch/copy" 2>/dev/null; then
    python3 - "$link" "$binary.debug" "$name.debug" <<'PY' || failed=1
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
linked = data[:data.index(b"\0")].decode()
crc = struct.unpack("<I", data[-4:])[0]
if linked != sys.argv[3]:
    sys.exit(f"FAILED: .gnu_debuglink names {linked}, expected {sys.argv[3]}")
try:
    actual = zlib.crc32(open(sys.argv[2], "rb").read())
except OSError as error:
    sys.exit(f"FAILED: no debug file: {error}")
if crc != actual:
    sys.exit(f"FAILED: .gnu_debuglink CRC {crc:08x}, the debug file's is {actual:08x}")
PY
else
    fail "$name has no .gnu_debuglink"
fi

# The COFF header's TimeDateStamp, 8 bytes after the "PE\0\0" signature.
at=$(od -An -t u4 -j 60 -N 4 "$binary" | tr -d ' ')
stamp=$(od -An -t u4 -j $((at + 8)) -N 4 "$binary" | tr -d ' ')
[ "$stamp" -eq 0 ] || fail "link timestamp $stamp, expected 0"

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
