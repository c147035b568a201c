#!/usr/bin/env python3
"""pe_image_test.py PACKAGING_DIR: packaging/pe_image.py on tiny PE-like images built here: which
section holds an RVA when one section ends exactly where the next begins (the address at the
boundary is the second one's, the first's end is no address of its own), where the data
directories are in PE32 and PE32+, and the reasons an image is not read."""
import struct
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree, which clean copies take
sys.path.insert(0, sys.argv[1] if len(sys.argv) == 2 else sys.exit(__doc__))
from pe_image import read_headers  # noqa: E402

PE_AT = 0x40
SECTIONS = (  # (virtual address, virtual size, raw size, file offset)
    (0x1000, 0x1000, 0x1000, 0x400),
    (0x2000, 0x180, 0x200, 0x3000),  # begins where the first ends; its file data elsewhere
)


def image(magic=0x10B, signature=b"PE\0\0", start=b"MZ"):
    """Headers only: the MZ stub's pointer, the PE signature, the COFF header, an optional header
    of the fixed part and 16 directories, and the section table."""
    optional_size = {0x10B: 96, 0x20B: 112}.get(magic, 96) + 16 * 8
    data = bytearray(PE_AT)
    data[0:2] = start
    struct.pack_into("<I", data, 0x3C, PE_AT)
    data += signature
    data += struct.pack("<HHIIIHH", 0x14C, len(SECTIONS), 0x5EED, 0, 0, optional_size, 0x2102)
    optional = bytearray(optional_size)
    struct.pack_into("<H", optional, 0, magic)
    data += optional
    for address, virtual_size, raw_size, raw_at in SECTIONS:
        data += struct.pack("<8sIIII16x", b".sect", virtual_size, address, raw_size, raw_at)
    return bytes(data)


failed = 0


def check(what, actual, expected):
    global failed
    if actual == expected:
        print(f"ok: {what}")
    else:
        failed += 1
        print(f"FAILED: {what}: {actual!r}, expected {expected!r}")


headers = read_headers(image())
# (RVA, its file offset, or None when no section holds it)
for rva, offset in (
    (0x0FFF, None),  # before the first section
    (0x1000, 0x400),
    (0x1FFF, 0x13FF),  # the first section's last byte
    (0x2000, 0x3000),  # the boundary: the second section's first byte, not past the first's end
    (0x217F, 0x317F),  # within the second's virtual size
    (0x21FF, 0x31FF),  # its raw data runs past its virtual size: the larger of the two counts
    (0x2200, None),  # one past the last section
):
    shown = (lambda at: None if at is None else hex(at))
    check(f"RVA {rva:#x} is at file offset {shown(offset)}", shown(headers.offset(rva)), shown(offset))
check("the COFF header's stamp", headers.stamp, 0x5EED)
for magic, directories in ((0x10B, PE_AT + 24 + 96), (0x20B, PE_AT + 24 + 112)):
    check(f"magic {magic:#x}: the data directories' offset", read_headers(image(magic)).directories,
          directories)
for what, broken, reason in (
    ("no MZ", image(start=b"ZM"), "is not a PE image"),
    ("no PE signature", image(signature=b"NE\0\0"), "has no PE signature"),
    ("an unknown magic", image(magic=0x107), "has an unknown optional header magic 0x107"),
):
    check(f"{what}: refused", read_headers(broken), reason)

print(f"{'every case passed' if failed == 0 else f'{failed} failed'}")
sys.exit(1 if failed else 0)
