#!/usr/bin/env python3
"""Makes the release from the two cross builds:

  dist/orvane-VERSION-windows.zip   x86/ and x64/ Orvane.dll and orvane-host.exe, README.txt
                                    (docs/windows.md as plain text), LICENSE.txt,
                                    include/orvane.h, SHA256SUMS
  dist/orvane-VERSION-symbols.zip   the PDB files of those four binaries (Orvane.pdb,
                                    orvane-host.pdb), in the same folders

package.py SOURCE_DIR WIN32_BUILD WIN64_BUILD OUT_DIR

The zips are the same bytes from the same binaries: names in sorted order, every entry dated
1980-01-01 with the Unix mode 0644 (readable by all, as unzip then makes them), no extra fields.
VERSION is the project's one version number, from CMakeLists.txt.
"""
import hashlib
import pathlib
import re
import sys
import zipfile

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


def plain_text(markdown):
    """The Windows user's manual as README.txt: Markdown's marks taken out, for Notepad. Headings
    are underlined, fenced blocks indented, `code` and **strong** shown as their text."""
    lines, fenced = [], False
    for line in markdown.splitlines():
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            lines.append(("    " + line).rstrip())
            continue
        heading = re.match(r"^(#+) (.*)$", line)
        if heading:
            text = heading.group(2)
            lines += [text, ("=" if len(heading.group(1)) == 1 else "-") * len(text)]
            continue
        line = re.sub(r"\*\*([^*]+)\*\*", r"\1", line)
        lines.append(re.sub(r"`([^`]+)`", r"\1", line))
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


def main(arguments):
    if len(arguments) != 4:
        sys.exit(__doc__)
    source, out = pathlib.Path(arguments[0]), pathlib.Path(arguments[3])
    builds = [pathlib.Path(argument) / "bin" for argument in arguments[1:3]]
    version = project_version(source)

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
    release["README.txt"] = windows_text(plain_text((source / "docs" / "windows.md").read_text()))
    release["LICENSE.txt"] = windows_text((source / "LICENSE").read_text())
    release["include/orvane.h"] = windows_text((source / "include" / "orvane.h").read_text())
    # sha256sum's own format, so `sha256sum -c SHA256SUMS` checks the unpacked folder.
    release["SHA256SUMS"] = "".join(
        f"{hashlib.sha256(release[name]).hexdigest()}  {name}\n" for name in sorted(release)
    ).encode()

    out.mkdir(parents=True, exist_ok=True)
    made = []
    for kind, entries in (("windows", release), ("symbols", symbols)):
        path = out / f"orvane-{version}-{kind}.zip"
        write_zip(path, entries)
        made.append(path)
    for path in made:
        print(f"{path}  {path.stat().st_size} bytes  sha256 {hashlib.sha256(path.read_bytes()).hexdigest()}")


if __name__ == "__main__":
    main(sys.argv[1:])
