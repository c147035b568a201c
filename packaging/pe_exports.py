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
    if image[:2] != b"MZ":
        fail(f"{path} is not a PE image")
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe : pe + 4] != b"PE\0\0":
        fail(f"{path} has no PE signature")
    sections_count, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    directories = optional + {0x10B: 96, 0x20B: 112}.get(magic, 0)
    if directories == optional:
        fail(f"{path}: unknown optional header magic {magic:#x}")
    export_rva, export_size = struct.unpack_from("<II", image, directories)
    if export_size == 0:
        fail(f"{path} has no export table")

    sections = []
    for index in range(sections_count):
        at = optional + optional_size + 40 * index
        virtual_size, address, raw_size, raw_at = struct.unpack_from("<IIII", image, at + 8)
        sections.append((address, max(virtual_size, raw_size), raw_at))

    def offset(rva):
        for address, size, raw_at in sections:
            if address <= rva < address + size:
                return raw_at + rva - address
        fail(f"{path}: RVA {rva:#x} is in no section")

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

    checksum_at = optional + 64
    if struct.unpack_from("<I", image, checksum_at)[0] != 0:
        struct.pack_into("<I", image, checksum_at, pe_checksum(image, checksum_at))
    with open(path, "wb") as out:
        out.write(image)


if __name__ == "__main__":
    main(sys.argv[1:])
