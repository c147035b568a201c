#!/usr/bin/env python3
"""Makes the release from the two cross builds:

  dist/orvane-VERSION-windows.zip   x86/ and x64/ Orvane.dll and orvane-host.exe, README.txt
                                    (docs/windows.md as plain text), HOST-CONTRACT.txt
                                    (docs/host-contract.md likewise), CHANGES.txt (CHANGELOG.md
                                    likewise), LICENSE.txt, include/orvane.h,
                                    example/host_example.c, SHA256SUMS.txt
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

The zips are the same bytes from the same binaries: names in sorted order, every entry dated
1980-01-01 with the Unix mode 0644 (readable by all, as unzip then makes them), no extra fields.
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
import zipfile

import signing

ARCHITECTURES = (("x86", 1), ("x64", 2))  # folder, index of its build among the arguments
BINARIES = ("Orvane.dll", "orvane-host.exe")
FIXED_DATE = (1980, 1, 1, 0, 0, 0)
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
    """sha256sum's own format, so `sha256sum -c SHA256SUMS.txt` checks the unpacked folder (it
    takes the CRLF line ends that let Notepad show one line per file)."""
    return windows_text("".join(
        f"{hashlib.sha256(entries[name]).hexdigest()}  {name}\n" for name in sorted(entries)
    ))


def plain_text(markdown):
    """A manual with Markdown's marks taken out, for Notepad. Headings are underlined, fenced
    blocks indented, `code`, **strong** and a link's [text](target) shown as their text."""
    lines, fenced = [], False
    for line in markdown.splitlines():
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            lines.append(("    " + line).rstrip())
            continue
        line = re.sub(r"\[([^]]+)\]\([^)]*\)", r"\1", line)  # a link: its text
        line = re.sub(r"\*\*([^*]+)\*\*", r"\1", line)
        # `code` as its text; a span broken over two lines leaves a mark on each, so every mark goes.
        line = line.replace("`", "")
        heading = re.match(r"^(#+) (.*)$", line)
        if heading:
            text = heading.group(2)
            lines += [text, ("=" if len(heading.group(1)) == 1 else "-") * len(text)]
        else:
            lines.append(line)
    return "\n".join(lines) + "\n"


def write_zip(path, entries):
    """entries: {name in the zip: bytes}. Written in name order, each with the fixed date."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for name in sorted(entries):
            info = zipfile.ZipInfo(name, date_time=FIXED_DATE)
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
    # A signed zip of an earlier run would sit beside binaries it may not hold: gone before
    # anything can stop this one.
    signed_path = out / f"orvane-{version}-windows-signed.zip"
    signed_path.unlink(missing_ok=True)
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
        release["SHA256SUMS.txt"] = checksums(release)

        out.mkdir(parents=True, exist_ok=True)
        made = []
        for kind, entries in (("windows", release), ("symbols", symbols)):
            path = out / f"orvane-{version}-{kind}.zip"
            write_zip(path, entries)
            made.append(path)
        if signer is not None:
            signed = signing.sign({name: data for name, data in release.items() if name != "SHA256SUMS.txt"},
                                   signer, options, version, work)
            signed["SHA256SUMS.txt"] = checksums(signed)
            partial = signed_path.with_name(signed_path.name + ".part")
            write_zip(partial, signed)
            partial.replace(signed_path)
            made.append(signed_path)
    for path in made:
        print(f"{path}  {path.stat().st_size} bytes  sha256 {hashlib.sha256(path.read_bytes()).hexdigest()}")


if __name__ == "__main__":
    main(sys.argv[1:])
