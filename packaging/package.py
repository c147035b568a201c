#!/usr/bin/env python3
"""Makes the release from the two cross builds:

  dist/orvane-VERSION-windows.zip   x86/ and x64/ Orvane.dll and orvane-host.exe, README.txt,
                                    include/orvane.h, SHA256SUMS
  dist/orvane-VERSION-symbols.zip   the debug files of those four binaries, in the same folders

package.py SOURCE_DIR WIN32_BUILD WIN64_BUILD OUT_DIR

The zips are the same bytes from the same binaries: names in sorted order, every entry dated
1980-01-01, no owner or permission bits, no extra fields. VERSION is the project's one version
number, from CMakeLists.txt.
"""
import hashlib
import pathlib
import re
import sys
import zipfile

ARCHITECTURES = (("x86", 1), ("x64", 2))  # folder, index of its build among the arguments
BINARIES = ("Orvane.dll", "orvane-host.exe")
FIXED_DATE = (1980, 1, 1, 0, 0, 0)


def project_version(source):
    text = (source / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*Orvane\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", text)
    if match is None:
        sys.exit("package.py: no project(Orvane VERSION x.y.z) in CMakeLists.txt")
    return match.group(1)


def windows_text(text):
    """Text files for Windows users: CRLF line ends, so that every editor shows the lines."""
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def write_zip(path, entries):
    """entries: {name in the zip: bytes}. Written in name order, each with the fixed date."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for name in sorted(entries):
            info = zipfile.ZipInfo(name, date_time=FIXED_DATE)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 0  # MS-DOS: no Unix owner or mode bits
            info.external_attr = 0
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
            for wanted in (path, path.with_name(binary + ".debug")):
                if not wanted.is_file():
                    sys.exit(f"package.py: {wanted} is missing: build that preset first")
            release[f"{folder}/{binary}"] = path.read_bytes()
            symbols[f"{folder}/{binary}.debug"] = path.with_name(binary + ".debug").read_bytes()
    readme = (source / "packaging" / "README.txt").read_text().replace("@VERSION@", version)
    release["README.txt"] = windows_text(readme)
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
