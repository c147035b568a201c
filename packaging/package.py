#!/usr/bin/env python3
"""Makes the release from the two cross builds:

  dist/orvane-VERSION-windows.zip   x86/ and x64/ Orvane.dll and orvane-host.exe, README.txt
                                    (docs/windows.md as plain text), HOST-CONTRACT.txt
                                    (docs/host-contract.md likewise), CHANGES.txt (CHANGELOG.md
                                    likewise), LICENSE.txt, include/orvane.h,
                                    example/host_example.c, THIRD-PARTY-NOTICES.txt,
                                    SBOM.cdx.json, SHA256SUMS.txt
  dist/orvane-VERSION-symbols.zip   the PDB files of those four binaries (Orvane.pdb,
                                    orvane-host.pdb), in the same folders
  dist/orvane-VERSION-windows-signed.zip
                                    with a certificate: the windows zip with its four binaries
                                    signed (Authenticode, SHA-256) and SHA256SUMS.txt over them

package.py SOURCE_DIR WIN32_BUILD WIN64_BUILD OUT_DIR [SIGNING...]
  SIGNING: --pkcs12 FILE, or --cert FILE --key FILE (PEM), or --pkcs11-module FILE --cert
  pkcs11:URI|FILE --key pkcs11:URI (a key in a token); --password-file FILE (the first line,
  without its line end, is the password of the PKCS#12 file or of the key, or the token's PIN);
  --timestamp URL (an RFC 3161 time-stamping service, off by default: it needs the network);
  --url URL (the product's page, in the signature). Or --signed-binaries DIR [--ca-file FILE]:
  the four binaries signed elsewhere, in DIR's x86/ and x64/, and the root their signatures
  chain to. signing.py says what each refuses.

The windows zip also holds THIRD-PARTY-NOTICES.txt (what third-party code each binary holds,
read from its link map, with the notices its licences ask for) and SBOM.cdx.json (a CycloneDX
bill of materials: each binary's SHA-256, licence, linked packages and toolchain), both made by
packaging/third_party.py; a part of a binary whose terms it does not know stops the release.
Beside each zip in OUT_DIR, ZIP.sha256 holds the zip's own SHA-256, in the form that both
`sha256sum -c` and `shasum -a 256 -c` check.

The zips are the same bytes from the same binaries: names in sorted order, every entry dated
from the release's commit (SOURCE_DATE_EPOCH when it is set, else the time of the source tree's
last commit; as UTC) with the Unix mode 0644 (readable by all, as unzip then makes them), no extra
fields.
Signing signs copies: it changes neither the binaries in the builds nor the unsigned zip, which
stays the reproducible one (a signature holds its signing time). VERSION is the project's one
version number, from CMakeLists.txt.
"""
import argparse
import hashlib
import pathlib
import re
import sys
import tempfile
import textwrap
import time
import zipfile

import signing
import third_party

ARCHITECTURES = (("x86", 1), ("x64", 2))  # folder, index of its build among the arguments
BINARIES = ("Orvane.dll", "orvane-host.exe")
EARLIEST_ZIP_TIME = 315532800  # 1980-01-01 00:00:00 UTC: a zip entry's date can be no earlier
RELEASE_TIME = EARLIEST_ZIP_TIME  # the release's moment, set by main() from its commit
NOTICES = "THIRD-PARTY-NOTICES.txt"
BILL_OF_MATERIALS = "SBOM.cdx.json"
CHECKSUMS = "SHA256SUMS.txt"
UNIX = 3  # the zip's "made by" system whose attributes carry a Unix mode
FILE_MODE = 0o100644  # a regular file, rw-r--r--


def project_version(source):
    text = (source / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*Orvane\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", text)
    if match is None:
        sys.exit("package.py: no project(Orvane VERSION x.y.z) in CMakeLists.txt")
    return match.group(1)


def windows_text(text):
    """Text files for Windows users: CRLF line ends, so that every editor shows the lines."""
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def windows_manual(markdown):
    """A manual as a plain text file for Notepad. One with characters beyond ASCII starts with
    UTF-8's byte order mark, without which older Notepads may take it for the ANSI code page."""
    text = windows_text(plain_text(markdown))
    return text if text.isascii() else b"\xef\xbb\xbf" + text


def checksums(entries):
    """One line per file, "SHA256 (NAME) = DIGITS", with CRLF line ends so that Notepad shows one
    line per file. Both `sha256sum -c` and perl's `shasum -a 256 -c` check this tagged form with
    its CR: in sha256sum's untagged form ("DIGITS  NAME") shasum takes the CR for part of the
    name and finds no file."""
    return windows_text("".join(
        f"SHA256 ({name}) = {hashlib.sha256(entries[name]).hexdigest()}\n" for name in sorted(entries)
    ))


def describe(entries, builds, version):
    """Adds the windows zip's descriptions of itself to entries: the third parties' notices, the
    bill of materials (over the binaries as they are in entries, signed or not) and, last, the
    checksums of every other file."""
    binaries = []
    try:
        for folder, index in ARCHITECTURES:
            for binary in BINARIES:
                link_map = (builds[index - 1] / binary).with_suffix(".map")
                if not link_map.is_file():
                    sys.exit(f"package.py: {link_map} is missing: build that preset again "
                             "(packaging/release.cmake writes it with the link)")
                binaries.append(third_party.binary_contents(
                    f"{folder}/{binary}", entries[f"{folder}/{binary}"], link_map.read_text()))
        entries.pop(CHECKSUMS, None)
        entries[NOTICES] = windows_text(third_party.notices(binaries))
        entries[BILL_OF_MATERIALS] = third_party.bill_of_materials(
            binaries, [build.parent for build in builds], version, RELEASE_TIME,
            {name: data for name, data in entries.items() if name != BILL_OF_MATERIALS})
    except third_party.Refusal as refusal:
        sys.exit(f"package.py: {refusal}")
    entries[CHECKSUMS] = checksums(entries)


def write_checksum(path):
    """ZIP.sha256 beside the zip: its SHA-256 in the tagged form both sha256sum and shasum check,
    with a CRLF line end like the zip's own checksums (Notepad shows it, both tools take it)."""
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    checksum = path.with_name(path.name + ".sha256")
    checksum.write_text(f"SHA256 ({path.name}) = {digest}\r\n", newline="")
    return checksum


TABLE_RULE = re.compile(r"^\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?\s*$")
TABLE_WIDTH = 100  # a table wider than this wraps its last column


def inline_text(text):
    """A line's Markdown marks taken out: a link's [text](target), **strong** and `code` shown as
    their text."""
    text = re.sub(r"\[([^]]+)\]\([^)]*\)", r"\1", text)  # a link: its text
    text = re.sub(r"\*\*([^*]+)\*\*", r"\1", text)
    # `code` as its text; a span broken over two lines leaves a mark on each, so every mark goes.
    return text.replace("`", "")


def table_cells(row):
    return [inline_text(cell.strip()) for cell in row.strip().strip("|").split("|")]


def plain_table(rows):
    """A Markdown table (header row, rule, rows) as aligned columns, the header underlined with
    dashes, indented like an example; a last column that would pass TABLE_WIDTH wraps beneath
    itself."""
    table = [table_cells(row) for row in rows if not TABLE_RULE.match(row)]
    columns = max(len(cells) for cells in table)
    table = [cells + [""] * (columns - len(cells)) for cells in table]
    widths = [max(len(cells[index]) for cells in table) for index in range(columns)]
    lead = 4 + sum(width + 2 for width in widths[:-1])
    last = max(min(widths[-1], TABLE_WIDTH - lead), 30)
    lines = []
    for number, cells in enumerate(table):
        wrapped = textwrap.wrap(cells[-1], last) or [""]
        first = "".join(cell.ljust(width + 2) for cell, width in zip(cells[:-1], widths))
        lines.append(("    " + first + wrapped[0]).rstrip())
        lines += [(" " * lead + more).rstrip() for more in wrapped[1:]]
        if number == 0:
            lines.append(("    " + "".join("-" * width + "  " for width in widths[:-1]) +
                          "-" * min(widths[-1], last)).rstrip())
    return lines


def plain_text(markdown):
    """A manual with Markdown's marks taken out, for Notepad. Headings are underlined, fenced
    blocks indented, tables laid out as aligned columns, `code`, **strong** and a link's
    [text](target) shown as their text."""
    lines, fenced, table = [], False, []
    source = markdown.splitlines()
    for index, line in enumerate(source):
        if not fenced and line.startswith("|") and (
                table or (index + 1 < len(source) and TABLE_RULE.match(source[index + 1]))):
            table.append(line)
            continue
        if table:
            lines += plain_table(table)
            table = []
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            lines.append(("    " + line).rstrip())
            continue
        line = inline_text(line)
        heading = re.match(r"^(#+) (.*)$", line)
        if heading:
            text = heading.group(2)
            lines += [text, ("=" if len(heading.group(1)) == 1 else "-") * len(text)]
        else:
            lines.append(line)
    if table:
        lines += plain_table(table)
    return "\n".join(lines) + "\n"


def write_zip(path, entries):
    """entries: {name in the zip: bytes}. Written in name order, each dated RELEASE_TIME (a zip's
    dates have no time zone: UTC's, to the even second below)."""
    date_time = time.gmtime(RELEASE_TIME - RELEASE_TIME % 2)[:6]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for name in sorted(entries):
            info = zipfile.ZipInfo(name, date_time=date_time)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = UNIX
            info.external_attr = FILE_MODE << 16
            archive.writestr(info, entries[name])


def parsed_arguments(arguments):
    parser = argparse.ArgumentParser(prog="package.py", usage=__doc__)
    for name in ("source", "win32", "win64", "out"):
        parser.add_argument(name, type=pathlib.Path)
    signing.add_arguments(parser)
    return parser.parse_args(arguments)


def main(arguments):
    options = parsed_arguments(arguments)
    source, out = options.source, options.out
    builds = [path / "bin" for path in (options.win32, options.win64)]
    version = project_version(source)
    global RELEASE_TIME
    try:
        RELEASE_TIME = third_party.release_time(source, EARLIEST_ZIP_TIME)
    except third_party.Refusal as refusal:
        sys.exit(f"package.py: {refusal}")
    # A signed zip of an earlier run would sit beside binaries it may not hold: gone before
    # anything can stop this one.
    signed_path = out / f"orvane-{version}-windows-signed.zip"
    signed_path.unlink(missing_ok=True)
    signed_path.with_name(signed_path.name + ".sha256").unlink(missing_ok=True)
    problem = signing.signing_problem(options)
    if problem:
        signing.refuse(problem)

    with tempfile.TemporaryDirectory(prefix="orvane-sign-") as work:
        work = pathlib.Path(work)
        signer = signing.credentials(options, work) if signing.wanted(options) else None
        release, symbols = {}, {}
        for folder, index in ARCHITECTURES:
            for binary in BINARIES:
                path = builds[index - 1] / binary
                pdb = path.with_suffix(".pdb")
                for wanted in (path, pdb):
                    if not wanted.is_file():
                        sys.exit(f"package.py: {wanted} is missing: build that preset first")
                release[f"{folder}/{binary}"] = path.read_bytes()
                symbols[f"{folder}/{pdb.name}"] = pdb.read_bytes()
        release["README.txt"] = windows_manual((source / "docs" / "windows.md").read_text())
        release["HOST-CONTRACT.txt"] = windows_manual((source / "docs" / "host-contract.md").read_text())
        release["CHANGES.txt"] = windows_manual((source / "CHANGELOG.md").read_text())
        release["LICENSE.txt"] = windows_text((source / "LICENSE").read_text())
        release["include/orvane.h"] = windows_text((source / "include" / "orvane.h").read_text())
        release["example/host_example.c"] = windows_text(
            (source / "packaging" / "host_example.c").read_text())
        describe(release, builds, version)

        out.mkdir(parents=True, exist_ok=True)
        made = []
        for kind, entries in (("windows", release), ("symbols", symbols)):
            path = out / f"orvane-{version}-{kind}.zip"
            write_zip(path, entries)
            made.append(path)
        if signer is not None:
            signed = signing.sign({name: data for name, data in release.items() if name != "SHA256SUMS.txt"},
                                   signer, options, version, work)
            describe(signed, builds, version)
            partial = signed_path.with_name(signed_path.name + ".part")
            write_zip(partial, signed)
            partial.replace(signed_path)
            made.append(signed_path)
    for path in made:
        print(f"{path}  {path.stat().st_size} bytes  sha256 {hashlib.sha256(path.read_bytes()).hexdigest()}")
        print(f"{write_checksum(path)}")


if __name__ == "__main__":
    main(sys.argv[1:])
