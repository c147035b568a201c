#!/usr/bin/env python3
"""pdb_match.py PDBUTIL BINARY PDB FUNCTION...: a shipped binary and its PDB belong together, as a
Windows debugger and a symbol store judge it.

The binary's debug directory holds one CodeView (RSDS) record; it names the PDB by its file name
alone (no build folder) and carries the GUID and age that the PDB's info stream carries, and the
age its DBI stream carries (the one debuggers compare). Every debug directory entry carries the
COFF header's TimeDateStamp, which is not zero, and a Repro entry says the stamp is a hash of the
content rather than a time. The binary side and the PDB's streams are read here from the files'
own bytes; llvm-pdbutil (PDBUTIL) reads the PDB a second way and must agree on GUID and age, and
its list of the PDB's functions must hold every FUNCTION. Prints what a symbol store would key
the pair by.
"""
import pathlib
import re
import struct
import subprocess
import sys
import uuid

# The PE header reader the release's own tools use.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "packaging"))
# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
from pe_image import read_headers  # noqa: E402

IMAGE_DEBUG_TYPE_CODEVIEW = 2
IMAGE_DEBUG_TYPE_REPRO = 16
MSF_MAGIC = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"

failures = []


def fail(message):
    failures.append(message)
    print(f"FAILED: {message}")


def read_binary(path):
    """The COFF stamp, SizeOfImage and the debug directory's entries as (type, stamp, data)."""
    image = open(path, "rb").read()
    headers = read_headers(image)
    if isinstance(headers, str):
        sys.exit(f"FAILED: {path} {headers}")
    size_of_image = struct.unpack_from("<I", image, headers.optional + 56)[0]
    debug_rva, debug_size = headers.directory(image, 6)
    stamp, offset = headers.stamp, headers.offset
    entries = []
    at = offset(debug_rva) if debug_size else None
    for index in range(debug_size // 28 if at is not None else 0):
        _, entry_stamp, _, _, kind, size, _, raw_at = struct.unpack_from("<IIHHIIII", image, at + 28 * index)
        entries.append((kind, entry_stamp, image[raw_at : raw_at + size]))
    return stamp, size_of_image, entries


def read_pdb(path):
    """The PDB info stream's GUID and age, and the DBI stream's age, from the MSF container."""
    data = open(path, "rb").read()
    if not data.startswith(MSF_MAGIC):
        sys.exit(f"FAILED: {path} is not an MSF 7.00 PDB")
    block_size, _, _, directory_bytes, _, map_block = struct.unpack_from("<6I", data, len(MSF_MAGIC))

    def blocks(count_bytes):
        return (count_bytes + block_size - 1) // block_size

    directory_blocks = struct.unpack_from(f"<{blocks(directory_bytes)}I", data, map_block * block_size)
    directory = b"".join(data[b * block_size : (b + 1) * block_size] for b in directory_blocks)
    streams = struct.unpack_from("<I", directory)[0]
    sizes = struct.unpack_from(f"<{streams}I", directory, 4)
    at = 4 + 4 * streams
    contents = []
    for size in sizes:
        if size == 0xFFFFFFFF:
            size = 0
        numbers = struct.unpack_from(f"<{blocks(size)}I", directory, at)
        at += 4 * len(numbers)
        contents.append(b"".join(data[b * block_size : (b + 1) * block_size] for b in numbers)[:size])
    _, _, info_age = struct.unpack_from("<III", contents[1])
    guid = uuid.UUID(bytes_le=contents[1][12:28])
    _, _, dbi_age = struct.unpack_from("<iII", contents[3])
    return guid, info_age, dbi_age


def main(arguments):
    if len(arguments) < 3:
        sys.exit(__doc__)
    pdbutil, binary, pdb, functions = arguments[0], arguments[1], arguments[2], arguments[3:]
    name = binary.replace("\\", "/").rsplit("/", 1)[-1]
    pdb_name = pdb.replace("\\", "/").rsplit("/", 1)[-1]

    stamp, size_of_image, entries = read_binary(binary)
    if stamp == 0:
        fail(f"{name}: TimeDateStamp is 0")
    for kind, entry_stamp, _ in entries:
        if entry_stamp != stamp:
            fail(f"{name}: debug entry of type {kind} has stamp {entry_stamp:08X}, the header {stamp:08X}")
    if not any(kind == IMAGE_DEBUG_TYPE_REPRO for kind, _, _ in entries):
        fail(f"{name}: no Repro debug entry (the stamp would read as a time)")
    records = [data for kind, _, data in entries if kind == IMAGE_DEBUG_TYPE_CODEVIEW]
    if len(records) != 1 or records[0][:4] != b"RSDS" or len(records[0]) < 25:
        fail(f"{name}: expected one CodeView RSDS record, found {len(records)}")
        return finish()
    record = records[0]
    record_guid = uuid.UUID(bytes_le=record[4:20])
    record_age = struct.unpack_from("<I", record, 20)[0]
    record_path = record[24:].split(b"\0", 1)[0].decode("utf-8", "replace")
    print(f"{name}: TimeDateStamp {stamp:08X}, SizeOfImage {size_of_image:X}, symbol store key {stamp:08X}{size_of_image:x}")
    print(f"{name}: RSDS GUID {{{str(record_guid).upper()}}} age {record_age} path {record_path}")
    if record_path != pdb_name:
        fail(f"{name}: the record names {record_path!r}, expected the file name {pdb_name!r} alone")

    guid, info_age, dbi_age = read_pdb(pdb)
    print(f"{pdb_name}: GUID {{{str(guid).upper()}}} age {info_age} (DBI age {dbi_age}), symbol store key {guid.hex.upper()}{dbi_age:x}")
    if guid != record_guid:
        fail(f"{pdb_name}'s GUID {guid} is not the record's {record_guid}")
    if info_age != record_age or dbi_age != record_age:
        fail(f"{pdb_name}'s ages (info {info_age}, DBI {dbi_age}) are not the record's {record_age}")

    summary = subprocess.run([pdbutil, "dump", "--summary", pdb], capture_output=True, text=True, check=True).stdout
    said_guid = re.search(r"GUID: \{([0-9A-Fa-f-]+)\}", summary)
    said_age = re.search(r"Age: (\d+)", summary)
    if not said_guid or uuid.UUID(said_guid.group(1)) != record_guid or not said_age or int(said_age.group(1)) != record_age:
        fail(f"llvm-pdbutil reads another GUID or age in {pdb_name}: {summary.strip()}")

    dump = subprocess.run([pdbutil, "dump", "--symbols", pdb], capture_output=True, text=True, check=True).stdout
    listed = sorted(set(re.findall(r"\| S_[GL]PROC32 \[size = \d+\] `(.*)`$", dump, re.MULTILINE)))
    print(f"{pdb_name}: {len(listed)} functions, among them {', '.join(f for f in functions if f in listed)}")
    missing = [f for f in functions if f not in listed]
    if missing:
        fail(f"{pdb_name} lists no function {', '.join(missing)}")
    return finish()


def finish():
    print("1 passed, 0 failed" if not failures else "0 passed, 1 failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
