#!/usr/bin/env python3
"""Gives a linked DLL's export table the ordinal base of its lowest ordinal.

pe_exports.py DLL

lld 14 writes every export table with ordinal base 0, so a DLL whose exports start at ordinal 1
has an empty first slot in its export address table; a host or tool that walks the table by
ordinal meets a null entry at ordinal 0. This rewrites the table in place: the base becomes the
lowest ordinal in use, the address table starts at that slot, and each name's ordinal index is
moved down with it. Nothing else changes: the names, the addresses, the TimeDateStamp (the link's
hash of the content, already the same for the same sources) and the CodeView record (so the PDB
still matches). A non-zero PE checksum is computed again. A table that already starts at its
lowest ordinal is left as it is.
"""
import struct
import sys

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
from pe_image import read_headers


def fail(message):
    sys.exit(f"pe_exports.py: {message}")


def pe_checksum(image, checksum_at):
    """The PE checksum: the 16-bit one's-complement sum of the file's words with the checksum
    field taken as zero, plus the file's length."""
    data = image[:checksum_at] + b"\0\0\0\0" + image[checksum_at + 4 :]
    if len(data) % 2:
        data += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total & 0xFFFF) + len(image)


def main(arguments):
    if len(arguments) != 1:
        sys.exit(__doc__)
    path = arguments[0]
    image = bytearray(open(path, "rb").read())
    headers = read_headers(image)
    if isinstance(headers, str):
        fail(f"{path} {headers}")
    export_rva, export_size = headers.directory(image, 0)
    if export_size == 0:
        fail(f"{path} has no export table")

    def offset(rva):
        at = headers.offset(rva)
        if at is None:
            fail(f"{path}: RVA {rva:#x} is in no section")
        return at

    directory = offset(export_rva)
    base, functions, names, functions_rva, _, ordinals_rva = struct.unpack_from("<6I", image, directory + 16)
    slots = [struct.unpack_from("<I", image, offset(functions_rva) + 4 * i)[0] for i in range(functions)]
    empty = next((i for i, slot in enumerate(slots) if slot != 0), len(slots))
    if empty == 0:
        return
    if empty == len(slots):
        fail(f"{path}: every export address slot is empty")
    ordinals_at = offset(ordinals_rva)
    for i in range(names):
        index = struct.unpack_from("<H", image, ordinals_at + 2 * i)[0]
        if index < empty:
            fail(f"{path}: name {i} points at the empty slot {index}")
        struct.pack_into("<H", image, ordinals_at + 2 * i, index - empty)
    struct.pack_into("<III", image, directory + 16, base + empty, functions - empty, names)
    struct.pack_into("<I", image, directory + 28, functions_rva + 4 * empty)

    checksum_at = headers.optional + 64
    if struct.unpack_from("<I", image, checksum_at)[0] != 0:
        struct.pack_into("<I", image, checksum_at, pe_checksum(image, checksum_at))
    with open(path, "wb") as out:
        out.write(image)


if __name__ == "__main__":
    main(sys.argv[1:])
