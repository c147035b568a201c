"""A PE image's headers as the release's tools read them: where the optional header and the data
directories are, and how a relative virtual address maps to a file offset. Shared by
pe_exports.py (which rewrites a DLL's export table) and the PDB check (which reads the debug
directory), so that both read the same layout the same way."""
import struct
from dataclasses import dataclass

# The data directories begin after the optional header's fixed part: 96 bytes in PE32, 112 in
# PE32+.
DIRECTORIES_AT = {0x10B: 96, 0x20B: 112}


@dataclass
class Headers:
    pe: int  # the PE signature's offset
    stamp: int  # the COFF header's TimeDateStamp
    optional: int  # the optional header's offset
    magic: int  # 0x10B for PE32, 0x20B for PE32+
    directories: int  # the data directories' offset
    sections: list  # (virtual address, size, file offset) of each section

    def directory(self, image, index):
        """The index-th data directory's (RVA, size)."""
        return struct.unpack_from("<II", image, self.directories + 8 * index)

    def offset(self, rva):
        """The file offset of `rva`, or None when no section holds it."""
        for address, size, raw_at in self.sections:
            if address <= rva < address + size:
                return raw_at + rva - address
        return None


def read_headers(image):
    """The headers of `image` (bytes), or a text saying why it is no PE image this reads."""
    if image[:2] != b"MZ":
        return "is not a PE image"
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe : pe + 4] != b"PE\0\0":
        return "has no PE signature"
    sections_count, stamp = struct.unpack_from("<HI", image, pe + 6)
    optional_size = struct.unpack_from("<H", image, pe + 20)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    if magic not in DIRECTORIES_AT:
        return f"has an unknown optional header magic {magic:#x}"
    sections = []
    for index in range(sections_count):
        at = optional + optional_size + 40 * index
        virtual_size, address, raw_size, raw_at = struct.unpack_from("<IIII", image, at + 8)
        sections.append((address, max(virtual_size, raw_size), raw_at))
    return Headers(pe, stamp, optional, magic, optional + DIRECTORIES_AT[magic], sections)
