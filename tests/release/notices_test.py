#!/usr/bin/env python3
"""notices_test.py SOURCE WIN32_BUILD WIN64_BUILD ZIP WORK: the release zip's
THIRD-PARTY-NOTICES.txt and SBOM.cdx.json against what its four binaries are made of.

What a binary is made of is read here on its own, not with the packaging's code: its link map
(bin/NAME.map, proved the binary's own by the entry point and the imported DLLs it shares with
the binary's headers) names the library and object of every public symbol; each third-party one
is found where the toolchain takes it from and its Debian package asked of dpkg. Then:

- each binary's part of the notices names every third-party library and object linked into it
  and the package it came from, with the installed version;
- the notices of each such package carry the texts its licence asks for (this test's own
  phrases for each package; a package it knows no phrases for fails it);
- each DLL says it is linked with no run-time library, and its map shows none: no start-up code,
  no C or C++ run-time, only import stubs of msvcrt;
- the bill of materials gives each binary its SHA-256, licence and exactly the packages linked
  into it, each package with its installed version, each other file its SHA-256, the toolchain's
  packages with their versions, and the release's time;
- package.py refuses a binary that links a library whose notices it does not carry (one of a
  package it knows, and one found nowhere), naming it, and makes no zip.
"""
import datetime
import glob
import hashlib
import json
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import zipfile

source, win32, win64, zip_path, work = (pathlib.Path(a) for a in sys.argv[1:6])
BUILDS = {"x86": win32, "x64": win64}
TRIPLES = {"x86": "i686-w64-mingw32", "x64": "x86_64-w64-mingw32"}
BINARIES = [f"{arch}/{name}" for arch in ("x86", "x64") for name in ("Orvane.dll", "orvane-host.exe")]
SYMBOL = re.compile(r"^\s*([0-9a-f]{4}):([0-9a-f]{8})\s+(\S+)\s+[0-9a-f]{8,16}\s+(?:[fi]\s+)*(\S+)\s*$")
ENTRY = re.compile(r"^\s*entry point at\s+([0-9a-f]{4}):([0-9a-f]{8})\s*$", re.M)

# The phrases each package's notices must hold: its licence's conditions and its copyright
# holders, as its copyright file and headers state them.
GCC_EXCEPTION = ["GCC RUNTIME LIBRARY EXCEPTION", "Version 3.1, 31 March 2009",
                 "1. Grant of Additional Permission.", "GNU General Public License"]
EXPECTED_NOTICES = {
    "mingw-w64-i686-dev": ["the mingw-w64 project", "Redistributions in binary form must reproduce",
                           "Lucent Technologies", "David M. Gay"],
    "mingw-w64-x86-64-dev": ["the mingw-w64 project",
                             "Redistributions in binary form must reproduce", "Lucent Technologies",
                             "David M. Gay"],
    "gcc-mingw-w64-i686-win32": GCC_EXCEPTION,
    "gcc-mingw-w64-x86-64-win32": GCC_EXCEPTION,
    "g++-mingw-w64-i686-win32": GCC_EXCEPTION + ["Hewlett-Packard Company",
                                                 "Silicon Graphics Computer Systems, Inc."],
    "g++-mingw-w64-x86-64-win32": GCC_EXCEPTION + ["Hewlett-Packard Company",
                                                   "Silicon Graphics Computer Systems, Inc."],
}
# Never in a DLL: start-up code, the C and C++ run-times, GCC's unwinder.
NOT_IN_A_DLL = {"crt2.o", "dllcrt2.o", "crtbegin.o", "crtend.o", "libmingw32.a", "libmingwex.a",
                "libstdc++.a", "libsupc++.a", "libgcc_eh.a"}

passed = failed = 0


def check(what, problem):
    """problem: None when the check holds, else what is wrong."""
    global passed, failed
    if problem:
        failed += 1
        print(f"FAILED: {what}\n  " + str(problem).replace("\n", "\n  "))
    else:
        passed += 1
        print(f"ok: {what}")


def pe_facts(image):
    """(entry point RVA, [(section RVA)], {imported DLL names, lower case})."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    count = struct.unpack_from("<H", image, pe + 6)[0]
    optional_size = struct.unpack_from("<H", image, pe + 20)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    entry = struct.unpack_from("<I", image, optional + 16)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    sections = []
    for index in range(count):
        at = optional + optional_size + 40 * index
        size, address, raw_size, raw_at = struct.unpack_from("<IIII", image, at + 8)
        sections.append((address, max(size, raw_size), raw_at))

    def offset(rva):
        return next(raw + rva - va for va, size, raw in sections if va <= rva < va + size)

    imports_rva = struct.unpack_from("<I", image, directories + 8)[0]
    names = set()
    at = offset(imports_rva)
    while True:
        descriptor = struct.unpack_from("<IIIII", image, at)
        if not any(descriptor):
            break
        name_at = offset(descriptor[3])
        names.add(image[name_at:image.index(b"\0", name_at)].decode().lower())
        at += 20
    return entry, [va for va, _, _ in sections], names


def map_parts(text):
    """{(library or "", object)} of a link map's public symbols, Orvane's own and the linker's
    left out; and the import libraries (those that give __imp_ symbols)."""
    parts, import_libraries = set(), set()
    for line in text.splitlines():
        match = SYMBOL.match(line)
        if not match or match.group(4).startswith("<"):
            continue
        library, _, member = match.group(4).rpartition(":")
        if library == "objects" or library.startswith("liborvane_") or \
                (not library and re.search(r"\.(obj|res)$", member)):
            continue
        parts.add((library, member))
        if match.group(3).startswith("__imp_") and library:
            import_libraries.add(library)
    return parts, import_libraries


def located(arch, library, member):
    name = f"{library}.a" if library else member
    folders = sorted(glob.glob(f"/usr/lib/gcc/{TRIPLES[arch]}/*-win32"))[-1:] + [f"/usr/{TRIPLES[arch]}/lib"]
    for folder in folders:
        if os.path.isfile(os.path.join(folder, name)):
            return os.path.realpath(os.path.join(folder, name))
    return None


def dpkg(*arguments):
    done = subprocess.run(["dpkg-query", *arguments], capture_output=True, text=True)
    return done.stdout if done.returncode == 0 else None


def owner(path):
    said = dpkg("-S", path)
    return said.split(":")[0].strip() if said else None


def version_of(package):
    return dpkg("-W", "-f=${Version}", package)


def sections(text):
    """{heading: body} of a plain text whose headings are underlined with - or =."""
    lines = text.splitlines()
    found, heading, body = {}, None, []
    for index, line in enumerate(lines):
        if index + 1 < len(lines) and lines[index + 1] and set(lines[index + 1]) <= {"-", "="} \
                and len(lines[index + 1]) == len(line) and line:
            if heading is not None:
                found[heading] = "\n".join(body)
            heading, body = line, []
        elif not (line and set(line) <= {"-", "="}):
            body.append(line)
    if heading is not None:
        found[heading] = "\n".join(body)
    return found


def release_epoch():
    given = os.environ.get("SOURCE_DATE_EPOCH", "")
    if given:
        return int(given)
    return int(subprocess.run(["git", "-C", str(source), "log", "-1", "--format=%ct"],
                              capture_output=True, text=True, check=True).stdout)


archive = zipfile.ZipFile(zip_path)
entries = {name: archive.read(name) for name in archive.namelist()}
notices_text = entries["THIRD-PARTY-NOTICES.txt"].decode("utf-8").replace("\r\n", "\n")
notice_sections = sections(notices_text)
bom = json.loads(entries["SBOM.cdx.json"])
components = {component["bom-ref"]: component for component in bom["components"]}
depends = {dependency["ref"]: set(dependency.get("dependsOn", [])) for dependency in bom["dependencies"]}
packages_seen = {}

for binary in BINARIES:
    arch, name = binary.split("/")
    built = BUILDS[arch] / "bin" / name
    link_map = built.with_suffix(".map")
    if not link_map.is_file():
        check(f"{binary}: its link map", f"{link_map} is missing")
        continue
    image = entries[binary]
    check(f"{binary}: the zip's binary is the build's", None if image == built.read_bytes()
          else f"{built} differs from the zip's {binary}")
    map_text = link_map.read_text()
    entry, section_rvas, imported = pe_facts(image)
    mapped = ENTRY.search(map_text)
    mapped_entry = (section_rvas[int(mapped.group(1), 16) - 1] + int(mapped.group(2), 16)
                    if mapped else None)
    parts, import_libraries = map_parts(map_text)
    mapped_dlls = {library[3:].lower() + ".dll" for library in import_libraries}
    check(f"{binary}: the link map is this binary's (entry point, imported DLLs)",
          None if (mapped_entry, mapped_dlls) == (entry, imported) else
          f"map: entry {mapped_entry and hex(mapped_entry)}, imports {sorted(mapped_dlls)}; "
          f"binary: entry {hex(entry)}, imports {sorted(imported)}")

    section = notice_sections.get(binary)
    if section is None:
        check(f"{binary}: THIRD-PARTY-NOTICES.txt has its part", "no part headed " + binary)
        continue
    owned = {}
    problems = []
    for library, member in sorted(parts):
        path = located(arch, library, member)
        package = owner(path) if path else None
        if package is None:
            problems.append(f"{library or member}: no installed package's file ({path})")
            continue
        file_name = os.path.basename(path)
        owned.setdefault(package, set()).add(file_name)
        packages_seen.setdefault(package, arch)
        if not re.search(rf"^\s*- {re.escape(file_name)}(:|$| )", section, re.M):
            problems.append(f"{file_name} ({library}:{member}) is linked in and not named")
    for package in sorted(owned):
        line = f"{package} {version_of(package)} (Debian package)"
        if line not in section:
            problems.append(f"no line \"{line}\"")
    named = set(re.findall(r"^(\S+) \S+ \(Debian package\):$", section, re.M))
    if named - set(owned):
        problems.append(f"names packages not linked in: {sorted(named - set(owned))}")
    check(f"{binary}: its notices name each third-party part linked in and its package "
          f"({', '.join(sorted(owned)) or 'none'})", "\n".join(problems) or None)

    if name.endswith(".dll"):
        startup = sorted({f"{library}.a" if library else member for library, member in parts}
                         & NOT_IN_A_DLL)
        runtime = sorted(member for library, member in parts if library == "libmsvcrt"
                         and not re.match(r"^libmsvcrt_def(h|t|s\d+)\.o$", member))
        check(f"{binary}: linked with no run-time library, as its notices say",
              None if not startup and not runtime and "Linked with no run-time library" in section
              else f"start-up or run-time parts {startup + runtime}, or no such line in its notices")

    # The bill of materials: this binary's entry.
    ref = f"file:{binary}"
    component = components.get(ref, {})
    digest = hashlib.sha256(image).hexdigest()
    problems = []
    if [h.get("content") for h in component.get("hashes", []) if h.get("alg") == "SHA-256"] != [digest]:
        problems.append(f"no SHA-256 {digest}")
    if component.get("licenses") != [{"license": {"id": "MIT"}}]:
        problems.append(f"licence {component.get('licenses')}")
    if depends.get(ref) != {f"deb:{package}" for package in owned}:
        problems.append(f"depends on {sorted(depends.get(ref, []))}, links {sorted(owned)}")
    built_with = {p["value"] for p in component.get("properties", []) if p["name"] == "orvane:built-with"}
    gcc = sorted(glob.glob(f"/usr/lib/gcc/{TRIPLES[arch]}/*-win32"))[-1]
    for tool in ("/usr/bin/clang", "/usr/bin/ld.lld", f"/usr/{TRIPLES[arch]}/include/windows.h",
                 f"/usr/{TRIPLES[arch]}/lib/libkernel32.a", f"{gcc}/include/c++/array"):
        package = owner(os.path.realpath(tool))
        if f"{package} {version_of(package)}" not in built_with:
            problems.append(f"built with {sorted(built_with)}: not {package} {version_of(package)} "
                            f"(of {tool})")
    check(f"{binary}: the bill of materials' entry (SHA-256, MIT, linked packages, toolchain)",
          "\n".join(problems) or None)

for package, arch in sorted(packages_seen.items()):
    phrases = EXPECTED_NOTICES.get(package)
    if phrases is None:
        check(f"the notices of {package}", "this test knows no notice of it: add its phrases")
        continue
    texts = [body for heading, body in notice_sections.items()
             if heading.startswith("Notices of ") and package in heading[11:].split(", ")]
    missing = [phrase for phrase in phrases if not any(phrase in text for text in texts)]
    check(f"the notices of {package} carry its licence's texts", missing and f"missing: {missing}")
    component = components.get(f"deb:{package}", {})
    check(f"the bill of materials names {package} {version_of(package)} with its licence",
          None if component.get("version") == version_of(package) and component.get("licenses")
          and component.get("purl", "").startswith(f"pkg:deb/debian/{package}@") else component)

problems = []
for name, data in sorted(entries.items()):
    if name in BINARIES or name in ("SBOM.cdx.json", "SHA256SUMS.txt"):
        continue
    hashes = components.get(f"file:{name}", {}).get("hashes", [])
    if hashes != [{"alg": "SHA-256", "content": hashlib.sha256(data).hexdigest()}]:
        problems.append(f"{name}: {hashes}")
check("the bill of materials gives every other file of the zip its SHA-256", "\n".join(problems) or None)
moment = datetime.datetime.fromtimestamp(release_epoch(), datetime.timezone.utc)
check("the bill of materials is dated at the release's commit, with a serial number",
      None if bom["metadata"]["timestamp"] == moment.strftime("%Y-%m-%dT%H:%M:%SZ") and
      re.match(r"^urn:uuid:[0-9a-f-]{36}$", bom.get("serialNumber", "")) else
      f"{bom['metadata']['timestamp']}, {bom.get('serialNumber')}")

# package.py against a binary with a part of unknown terms: the x64 orvane-host's map with one
# more public symbol from it.
CASES = [
    ("libquadmath:quadmath_snprintf.o", ["libquadmath.a", "gcc-mingw-w64-x86-64-win32"]),
    ("libnowhere:nowhere.o", ["libnowhere.a", "is in none of"]),
]
for number, (part, expected) in enumerate(CASES):
    fake = work / f"case-{number}"
    shutil.rmtree(fake, ignore_errors=True)
    for arch, build in BUILDS.items():
        copy = fake / build.name
        shutil.copytree(build / "bin", copy / "bin")
        shutil.copy(build / "CMakeCache.txt", copy)
        for compiler in build.glob("CMakeFiles/*/CMake*Compiler.cmake"):
            target = copy / compiler.relative_to(build)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(compiler, target)
    host_map = fake / win64.name / "bin" / "orvane-host.map"
    host_map.write_text(host_map.read_text() +
                        f" 0001:00000010       quadmath_snprintf          0000000140001010     {part}\n")
    environment = dict(os.environ, SOURCE_DATE_EPOCH=str(release_epoch()))
    done = subprocess.run([sys.executable, str(source / "packaging" / "package.py"), str(source),
                           str(fake / win32.name), str(fake / win64.name), str(fake / "dist")],
                          capture_output=True, text=True, env=environment, timeout=300)
    said = done.stdout + done.stderr
    made = sorted(path.name for path in (fake / "dist").glob("*windows*.zip"))
    check(f"package.py refuses x64/orvane-host.exe linking {part}, by name, and makes no zip",
          None if done.returncode != 0 and all(text in said for text in expected) and not made
          else f"exit {done.returncode}, zips {made}: {said.strip()}")

print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
