"""What each shipped binary is made of, read from its link map, and what the release says of it:
THIRD-PARTY-NOTICES.txt (for each binary, the third-party code linked into it and the notices its
licences ask a binary distribution to carry) and a CycloneDX bill of materials.

The link map (bin/NAME.map, written by the link: packaging/release.cmake) names, for every public
symbol of the image, the library and object it came from. Every library and object in it is
either Orvane's own (the target's objects, liborvane_*) or a file of an installed Debian package,
found where the toolchain takes it from; each package's licence terms, and which of its files
they cover, are known here by name (KNOWN_PACKAGES, COVERED_FILES). A library or object of any
other package, another file of one of those packages, or one of no package, stops the release:
its notices would be missing. (The map's "Static symbols" list counts too, so an object that
gives no public symbol is still seen.)
"""
import dataclasses
import glob
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import textwrap
import uuid

TRIPLES = {"x86": "i686-w64-mingw32", "x64": "x86_64-w64-mingw32"}
BITS = {"x86": "32-bit", "x64": "64-bit"}

# A public symbol's line: "0001:000004d0  name  00000001400014d0  [f] [i] lib:object".
SYMBOL_LINE = re.compile(r"^\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\s+\S+\s+[0-9a-fA-F]{8,16}\s+(?:[fi]\s+)*(\S+)\s*$")
# What the link itself makes, and the version resource.
LINKER_MADE = ("<absolute>", "<linker-defined>", "<common>")
OWN_LIBRARIES = re.compile(r"^(objects|liborvane_\w+)$")  # CMake's object archive, our own libraries
OWN_OBJECTS = re.compile(r"\.(obj|res)$")


class Refusal(Exception):
    """What stops the release: a part of a binary without known terms."""


def linked_parts(map_text):
    """{library or "": {object, ...}} of the third-party code in a link map: the libraries and
    objects that public symbols came from, Orvane's own and the linker's left out."""
    parts = {}
    for line in map_text.splitlines():
        match = SYMBOL_LINE.match(line)
        if not match or match.group(1) in LINKER_MADE:
            continue
        library, _, member = match.group(1).rpartition(":")
        if OWN_LIBRARIES.match(library) or (not library and OWN_OBJECTS.search(member)):
            continue
        parts.setdefault(library, set()).add(member)
    return parts


def search_folders(arch):
    """Where the toolchain takes libraries and start-up objects from (cmake/mingw-clang.cmake):
    GCC's folder for the MinGW-w64 target, then the target's own lib folder."""
    triple = TRIPLES[arch]
    return sorted(glob.glob(f"/usr/lib/gcc/{triple}/*-win32"))[-1:] + [f"/usr/{triple}/lib"]


def part_file(arch, library, member):
    """The installed file that a map's library (libfoo: libfoo.a) or bare object is."""
    name = f"{library}.a" if library else member
    for folder in search_folders(arch):
        path = pathlib.Path(folder) / name
        if path.is_file():
            return path
    raise Refusal(f"{name} (of the link map's {library or member}) is in none of "
                  f"{', '.join(search_folders(arch))}")


def dpkg_owner(path):
    """The installed Debian package that holds the file `path` (its real path)."""
    real = os.path.realpath(path)
    done = subprocess.run(["dpkg-query", "-S", real], capture_output=True, text=True)
    if done.returncode != 0:
        raise Refusal(f"{real} belongs to no installed Debian package")
    return done.stdout.split(":")[0].strip()


def dpkg_version(package):
    done = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True,
                          text=True)
    if done.returncode != 0 or not done.stdout:
        raise Refusal(f"the Debian package {package} is not installed")
    return done.stdout


@dataclasses.dataclass
class Terms:
    """A package's licence terms: a name, an SPDX expression, how its notices are made, and which
    of its files they cover (any other file of the package may carry other terms: GCC's packages
    also hold libquadmath and libgomp, MinGW-w64's the profiling library)."""
    name: str  # what it is, for people
    licence: str  # SPDX licence expression
    notices: str  # "mingw-w64" or "gcc": the notice text's maker below

    @property
    def files(self):
        return COVERED_FILES[self.notices if self.notices == "mingw-w64" else self.licence]


MINGW_FILES = {"crt2.o", "dllcrt2.o", "libmingw32.a", "libmingwex.a", "libmsvcrt.a", "libmoldname.a"}
GCC_LICENCE = "GPL-3.0-or-later WITH GCC-exception-3.1"
LIBSTDCXX_LICENCE = "GPL-3.0-or-later WITH GCC-exception-3.1 AND LicenseRef-libstdc++-HP-SGI"
COVERED_FILES = {
    "mingw-w64": MINGW_FILES,  # and every import library (import_library below)
    GCC_LICENCE: {"libgcc.a", "libgcc_eh.a", "crtbegin.o", "crtend.o"},
    LIBSTDCXX_LICENCE: {"libstdc++.a", "libsupc++.a"},
}
# An import library's members as the link map names them: MinGW-w64's libkernel32h.o (head),
# libkernel32s00123.o (one import each), libkernel32t.o (tail); libmsvcrt_defs00123.o likewise.
IMPORT_MEMBER = re.compile(r"^lib\w+?(?:_def)?(?:h|t|s\d+)\.o$")


def covered(package, file_name, members):
    """Whether the notices of `package` cover its file `file_name`, of which `members` were
    linked: one of the files its terms name, or for MinGW-w64 an import library (nothing in it
    but the stubs that call a Windows DLL)."""
    terms = KNOWN_PACKAGES.get(package)
    if terms is None:
        return False
    if file_name in terms.files:
        return True
    return (terms.notices == "mingw-w64" and file_name.endswith(".a") and bool(members)
            and all(IMPORT_MEMBER.match(member) for member in members))


# The packages whose code may be linked into a shipped binary, with their terms. A package is
# added here together with its notices.
KNOWN_PACKAGES = {
    "mingw-w64-i686-dev": Terms(
        "the MinGW-w64 run-time (start-up code, C library additions and the import libraries of "
        "Windows' DLLs) for i686",
        "ZPL-2.1 AND BSD-2-Clause AND BSD-3-Clause AND ISC AND LicenseRef-MinGW-w64-permissive",
        "mingw-w64"),
    "mingw-w64-x86-64-dev": Terms(
        "the MinGW-w64 run-time (start-up code, C library additions and the import libraries of "
        "Windows' DLLs) for x86-64",
        "ZPL-2.1 AND BSD-2-Clause AND BSD-3-Clause AND ISC AND LicenseRef-MinGW-w64-permissive",
        "mingw-w64"),
    "gcc-mingw-w64-i686-win32": Terms(
        "GCC's run-time library libgcc (and libgcc_eh, crtbegin.o, crtend.o) for i686",
        GCC_LICENCE, "gcc"),
    "gcc-mingw-w64-x86-64-win32": Terms(
        "GCC's run-time library libgcc (and libgcc_eh, crtbegin.o, crtend.o) for x86-64",
        GCC_LICENCE, "gcc"),
    "g++-mingw-w64-i686-win32": Terms(
        "GCC's C++ library libstdc++ for i686",
        LIBSTDCXX_LICENCE, "gcc"),
    "g++-mingw-w64-x86-64-win32": Terms(
        "GCC's C++ library libstdc++ for x86-64",
        LIBSTDCXX_LICENCE, "gcc"),
}


@dataclasses.dataclass
class Binary:
    path: str  # in the zip: x86/Orvane.dll
    data: bytes
    packages: dict  # {Debian package: {file name: [object, ...]}} of what is linked in


def binary_contents(path_in_zip, data, map_text):
    """The Binary, its third-party parts found in the installed packages; a Refusal names a part
    whose package has no known terms."""
    arch = path_in_zip.split("/")[0]
    packages = {}
    for library, members in sorted(linked_parts(map_text).items()):
        for member in sorted(members) if not library else [None]:
            found = part_file(arch, library, member)
            package = dpkg_owner(found)
            objects = sorted(members) if library else []
            if not covered(package, found.name, objects):
                raise Refusal(f"{path_in_zip} links {found.name} of the Debian package {package}, "
                              "whose licence notices packaging/third_party.py does not carry: "
                              "add them there before it ships")
            packages.setdefault(package, {})[found.name] = objects
    return Binary(path_in_zip, data, packages)


def release_time(source, earliest):
    """The release's moment, in seconds since 1970, which dates the zips' entries and the bill of
    materials: SOURCE_DATE_EPOCH when it is set, else the commit time of the source tree's last
    commit; never before `earliest`."""
    given = os.environ.get("SOURCE_DATE_EPOCH", "")
    if given:
        if not given.isdigit():
            raise Refusal(f"SOURCE_DATE_EPOCH={given!r} is not a number of seconds")
        moment = int(given)
    else:
        try:
            done = subprocess.run(["git", "-C", str(source), "log", "-1", "--format=%ct"],
                                  capture_output=True, text=True, timeout=60)
        except (FileNotFoundError, subprocess.TimeoutExpired):
            done = None
        if done is None or done.returncode != 0 or not done.stdout.strip().isdigit():
            raise Refusal(f"{source} is not a git checkout with a commit, and SOURCE_DATE_EPOCH "
                          "is not set: the zips' files are dated from the release's commit (set "
                          "SOURCE_DATE_EPOCH to its time)")
        moment = int(done.stdout.strip())
    return max(moment, earliest)


# -- The notices -----------------------------------------------------------------------------


def copyright_paragraphs(path):
    """The paragraphs of a Debian machine-readable copyright file, each {field: value}."""
    paragraphs = []
    for block in re.split(r"\n\s*\n(?=\S)", path.read_text(encoding="utf-8")):
        fields, name = {}, None
        for line in block.splitlines():
            if line and not line[0].isspace() and ":" in line:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
            elif name is not None:
                fields[name] += "\n" + line
        if fields:
            paragraphs.append(fields)
    return paragraphs


def body(value):
    """A copyright file's field continuation lines as text ("." alone is an empty line)."""
    lines = value.split("\n")[1:]
    return "\n".join("" if line.strip() == "." else line[1:] if line.startswith(" ") else line
                     for line in lines).rstrip()


def linked_runtime(files):
    """Whether a copyright paragraph's Files cover the MinGW-w64 run-time's compiled code: its
    crt (the profiling library, linked only with -pg, is not in any shipped binary)."""
    patterns = files.split()
    return any(pattern == "*" or (pattern.startswith("mingw-w64-crt/") and
                                  not pattern.startswith("mingw-w64-crt/profile/"))
               for pattern in patterns)


def mingw_notices(package):
    """The MinGW-w64 run-time's copyright notices and licences, from the package's copyright
    file: every paragraph that covers the run-time's code, and the licences they name."""
    path = pathlib.Path("/usr/share/doc") / package / "copyright"
    paragraphs = copyright_paragraphs(path)
    standalone = {p["License"].split("\n")[0].strip(): body(p["License"])
                  for p in paragraphs if "License" in p and "Files" not in p and body(p["License"])}
    out, named = [], []
    for paragraph in paragraphs:
        if "Files" not in paragraph or not linked_runtime(paragraph["Files"]):
            continue
        licence = paragraph["License"].split("\n")[0].strip()
        holders = paragraph["Copyright"].split("\n")
        out.append("Copyright: " + "\n           ".join(h.strip() for h in holders))
        out.append(f"Licence: {licence}")
        if body(paragraph["License"]):
            out.append(indent(body(paragraph["License"])))
        else:
            named += [name for name in re.split(r"\s+(?:and|or)\s+", licence) if name not in named]
        out.append("")
    for name in named:
        if name in standalone:
            out += [f"Licence {name}:", indent(standalone[name]), ""]
    return "(from the package's copyright file)\n\n" + "\n".join(out).rstrip()


def gcc_exception(package):
    """GCC's terms for its run-time libraries: the GPL version 3 with the GCC Runtime Library
    Exception 3.1, the exception's text from the package's copyright file."""
    text = (pathlib.Path("/usr/share/doc") / package / "copyright").read_text(encoding="utf-8")
    start = text.index("GCC RUNTIME LIBRARY EXCEPTION")
    end = text.index("presumption that third-party software is unaffected by the copyleft")
    end = text.index("\n\n", end)
    return "\n".join([
        "(from the packages' copyright file)", "",
        "libgcc, libgcc_eh, crtbegin.o, crtend.o and libstdc++ are GCC's run-time libraries,",
        "Copyright (C) Free Software Foundation, Inc., under the GNU General Public License",
        "version 3 or later with the GCC Runtime Library Exception version 3.1. The exception",
        "lets a program linked with them be conveyed under terms of its maker's choice (here",
        "the MIT licence) when all of its code was made by an Eligible Compilation Process:",
        "Orvane's is compiled by clang and linked by lld, GPL-compatible software (the Apache",
        "License 2.0 with LLVM Exceptions). The exception's text:", "",
        indent(text[start:end].strip())])


def libstdcxx_notices(arch):
    """The Hewlett-Packard and Silicon Graphics notices that libstdc++'s containers and
    algorithms carry, from its header bits/stl_tree.h."""
    folder = sorted(glob.glob(f"/usr/lib/gcc/{TRIPLES[arch]}/*-win32"))[-1]
    header = (pathlib.Path(folder) / "include" / "c++" / "bits" / "stl_tree.h").read_text()
    block = header[header.index("/*\n *\n * Copyright (c) 1996"):]
    block = block[:block.index("*/")]
    lines = [line[3:] if line.startswith(" * ") else "" for line in block.splitlines()[1:]]
    return "\n".join(["Parts of libstdc++ (its containers and algorithms) also carry these",
                      "notices (as in its header bits/stl_tree.h):", "",
                      indent(re.sub(r"\n{3,}", "\n\n", "\n".join(lines).strip()))])


def indent(text):
    return "\n".join(("    " + line).rstrip() for line in text.splitlines())


ANNOTATIONS = {
    "libkernel32.a": "import library: calls into Windows' KERNEL32.dll",
    "libsetupapi.a": "import library: calls into Windows' SETUPAPI.dll",
    "libshell32.a": "import library: calls into Windows' SHELL32.dll",
    "libmsvcrt.a": "import library of Windows' msvcrt.dll, with MinGW-w64's additions to it",
    "libmingw32.a": "MinGW-w64's program start-up and run-time support",
    "libmingwex.a": "MinGW-w64's C library additions (formatted output among them)",
    "crt2.o": "MinGW-w64's program start-up code",
    "libgcc.a": "GCC's helper routines",
    "libgcc_eh.a": "GCC's unwinder",
    "crtbegin.o": "GCC's start-up object",
    "crtend.o": "GCC's closing object",
    "libstdc++.a": "GCC's C++ library",
}


def notices(binaries):
    """THIRD-PARTY-NOTICES.txt's text (LF line ends)."""
    out = ["Third-party notices", "===================", "",
           "What each binary of this release holds beside Orvane's own code (under the MIT",
           "licence, LICENSE.txt), as its link map shows, and the notices the licences of that",
           "code ask a binary distribution to carry. Each part is named by the Debian package",
           "it was taken from, with the package's version.", ""]
    packages = {}
    for binary in binaries:
        out += [binary.path, "-" * len(binary.path)]
        if binary.path.endswith(".dll"):
            out += ["Linked with no run-time library (-nostdlib): no C or C++ run-time library",
                    "and no start-up code is in it. It calls Windows' own DLLs through the import",
                    "libraries below; what they list is all the third-party code it holds."]
        if not binary.packages:
            out += ["No third-party code."]
        for package, files in sorted(binary.packages.items()):
            packages.setdefault(package, binary.path.split("/")[0])
            terms = KNOWN_PACKAGES[package]
            out += [f"{package} {dpkg_version(package)} (Debian package):"]
            out += textwrap.wrap(terms.name, 78, initial_indent="  ", subsequent_indent="  ")
            out += textwrap.wrap(f"licence: {terms.licence} (notices below)", 78,
                                 initial_indent="  ", subsequent_indent="    ",
                                 break_on_hyphens=False)
            for name, objects in files.items():
                what = ANNOTATIONS.get(name, "")
                line = f"  - {name}" + (f": {what}" if what else "")
                if objects and len(objects) <= 3 and not all(IMPORT_MEMBER.match(o) for o in objects):
                    line += f" ({', '.join(objects)})"
                out.append(line)
        out.append("")
    # Packages of the two architectures carry the same terms: each text once, under every
    # package it is for.
    texts = {}
    for package, arch in sorted(packages.items()):
        kind = KNOWN_PACKAGES[package].notices
        if kind == "mingw-w64":
            texts.setdefault(mingw_notices(package), []).append(package)
        else:
            texts.setdefault(gcc_exception(package), []).append(package)
            if package.startswith("g++-"):
                texts.setdefault(libstdcxx_notices(arch), []).append(package)
    for text, named in texts.items():
        heading = f"Notices of {', '.join(named)}"
        out += [heading, "=" * len(heading), "", text, ""]
    return "\n".join(out).rstrip() + "\n"


# -- The bill of materials --------------------------------------------------------------------


def toolchain(build, arch):
    """{Debian package: version} of the tools that built a build folder's binaries: the C and C++
    compiler, the linker, the resource compiler, llvm-objcopy, and MinGW-w64's headers."""
    build = pathlib.Path(build)
    recorded = {}
    for path in sorted(build.glob("CMakeFiles/*/CMake*Compiler.cmake")):
        for name, value in re.findall(r'^set\((CMAKE_(?:C|CXX|RC)_COMPILER|CMAKE_LINKER) "(.*)"\)$',
                                      path.read_text(), re.M):
            recorded[name] = value
    match = re.search(r"^ORVANE_LLVM_OBJCOPY:[A-Z]+=(.*)$", (build / "CMakeCache.txt").read_text(),
                      re.M)
    if match:
        recorded["ORVANE_LLVM_OBJCOPY"] = match.group(1)
    tools = set()
    for variable in ("CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER", "CMAKE_LINKER", "CMAKE_RC_COMPILER",
                     "ORVANE_LLVM_OBJCOPY"):
        program = recorded.get(variable)
        if program and not os.path.isabs(program):
            program = shutil.which(program)
        if not program:
            raise Refusal(f"{build} does not say which program its {variable} is")
        tools.add(dpkg_owner(program))
    # The headers and libraries compiled and linked against: MinGW-w64's headers and run-time,
    # GCC's C++ library.
    gcc = sorted(glob.glob(f"/usr/lib/gcc/{TRIPLES[arch]}/*-win32"))[-1]
    for path in (f"/usr/{TRIPLES[arch]}/include/windows.h", f"/usr/{TRIPLES[arch]}/lib/libkernel32.a",
                 f"{gcc}/include/c++/array", f"{gcc}/libgcc.a"):
        tools.add(dpkg_owner(path))
    return {package: dpkg_version(package) for package in sorted(tools)}


def purl(package, version):
    return f"pkg:deb/debian/{package}@{version.replace('+', '%2B').replace(':', '%3A')}"


def bill_of_materials(binaries, builds, version, epoch, entries):
    """The release's CycloneDX 1.6 JSON bill of materials, as bytes: the release, its four
    binaries (each with its SHA-256, licence and the packages linked into it), the other files
    of the zip with their SHA-256, and the toolchain each build was made with. The same inputs
    give the same bytes: the time is the release's (epoch), the serial number a hash."""
    import datetime
    moment = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    components, dependencies, third = [], [], {}
    tools, built_with = {}, {}
    for build, arch in zip(builds, ("x86", "x64")):
        built_with[arch] = toolchain(build, arch)
        tools.update(built_with[arch])
    for binary in binaries:
        arch = binary.path.split("/")[0]
        ref = f"file:{binary.path}"
        kind = "library" if binary.path.endswith(".dll") else "application"
        components.append({
            "type": kind, "bom-ref": ref, "name": binary.path.split("/")[1], "version": version,
            "description": f"{BITS[arch]} ({arch}\\{binary.path.split('/')[1]} in the zip)",
            "hashes": [{"alg": "SHA-256", "content": hashlib.sha256(binary.data).hexdigest()}],
            "licenses": [{"license": {"id": "MIT"}}],
            "properties": [{"name": "orvane:path", "value": binary.path},
                           {"name": "orvane:linked-with-no-run-time",
                            "value": "true" if binary.path.endswith(".dll") else "false"}]
                          + [{"name": "orvane:built-with", "value": f"{package} {tool_version}"}
                             for package, tool_version in built_with[arch].items()],
        })
        linked = []
        for package, files in sorted(binary.packages.items()):
            third.setdefault(package, set()).update(files)
            linked.append(f"deb:{package}")
        dependencies.append({"ref": ref, "dependsOn": linked})
    for package, files in sorted(third.items()):
        package_version = dpkg_version(package)
        components.append({
            "type": "library", "bom-ref": f"deb:{package}", "name": package,
            "version": package_version, "description": KNOWN_PACKAGES[package].name,
            "licenses": [{"expression": KNOWN_PACKAGES[package].licence}],
            "purl": purl(package, package_version),
            "properties": [{"name": "orvane:linked-file", "value": name} for name in sorted(files)],
        })
        dependencies.append({"ref": f"deb:{package}", "dependsOn": []})
    for name in sorted(entries):
        if name in {binary.path for binary in binaries}:
            continue
        components.append({
            "type": "file", "bom-ref": f"file:{name}", "name": name,
            "hashes": [{"alg": "SHA-256", "content": hashlib.sha256(entries[name]).hexdigest()}],
        })
    bom = {
        "bomFormat": "CycloneDX", "specVersion": "1.6", "version": 1,
        "metadata": {
            "timestamp": moment.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "tools": {"components": [
                {"type": "application", "bom-ref": f"tool:{package}", "name": package,
                 "version": tool_version, "purl": purl(package, tool_version)}
                for package, tool_version in sorted(tools.items())]},
            "component": {"type": "application", "bom-ref": "orvane", "name": "Orvane",
                          "version": version, "licenses": [{"license": {"id": "MIT"}}],
                          "description": "Orvane.dll, the external for the Orvane USB HID "
                                         "light-measuring instrument, with orvane-host"},
            "licenses": [{"license": {"id": "MIT"}}],
        },
        "components": components,
        "dependencies": [{"ref": "orvane", "dependsOn": [f"file:{b.path}" for b in binaries]}]
                        + dependencies,
    }
    text = json.dumps(bom, indent=2, sort_keys=False) + "\n"
    serial = uuid.uuid5(uuid.NAMESPACE_URL, "urn:orvane:bom:" + hashlib.sha256(text.encode()).hexdigest())
    bom = {"bomFormat": bom.pop("bomFormat"), "specVersion": bom.pop("specVersion"),
           "serialNumber": f"urn:uuid:{serial}", **bom}
    return (json.dumps(bom, indent=2) + "\n").encode("utf-8")
