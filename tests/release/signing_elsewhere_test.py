#!/usr/bin/env python3
"""signing_elsewhere_test.py SOURCE WIN32_BUILD WIN64_BUILD WORK: package.py --signed-binaries DIR,
with the four binaries signed "on another machine" (here osslsigncode with the throwaway
certificates of signing_test.py, as signtool or a cloud HSM would sign them) and laid out in DIR as
in the zip.

Taken, the signed zip holds DIR's four binaries byte for byte, the unsigned zip's other files, and
SHA256SUMS.txt over them (sha256sum -c); made twice from the same DIR it is the same bytes.
Refused, each by the name of the file that is wrong, with no signed zip left (not even an earlier
run's): a binary missing, one that is the build's unsigned binary, one with a byte changed outside
its signature, one with bytes after its signature, another build's binary, one whose signature was
made over other bytes, one signed with SHA-1, one signed by an expired certificate, one cut short,
one whose signature carries the signer's certificate alone, with no --ca-file to give its root
(with it, taken).
"""
import hashlib
import json
import pathlib
import re
import shutil
import subprocess
import sys
import zipfile

import signing_test as fixture
from signing_test import check, counts, run

BINARIES = fixture.BINARIES
CHANGED_AT = 0x400 + 16  # a byte of the first section's code, inside what the digest covers


def sign_elsewhere(unsigned, folder, certificates, pkcs12="signer.p12", digest="sha256", alter=None,
                   alone=False):
    """The unsigned zip's binaries signed with osslsigncode into folder/x86, folder/x64;
    alter(name, data) may change a binary's bytes before it is signed. The PKCS#12 file's
    signature carries the authority's certificate too; alone, the signer's certificate only."""
    signer = (["-certs", str(certificates / "signer.pem"), "-key", str(certificates / "signer.key")]
              if alone else ["-pkcs12", str(certificates / pkcs12)])
    for name in BINARIES:
        source = folder / (name + ".unsigned")
        source.parent.mkdir(parents=True, exist_ok=True)
        data = unsigned[name] if alter is None else alter(name, unsigned[name])
        source.write_bytes(data)
        (folder / name).unlink(missing_ok=True)
        status, said = run(["osslsigncode", "sign", *signer, "-readpass", str(certificates / "password"), "-h", digest,
                            "-n", "signed elsewhere", "-in", str(source), "-out", str(folder / name)])
        source.unlink()
        if status != 0:
            sys.exit(f"FAILED: signing {name} elsewhere:\n{said}\n0 passed, 1 failed")


def flipped(data, at=CHANGED_AT):
    data = bytearray(data)
    data[at] ^= 0xFF
    return bytes(data)


def main(arguments):
    source, win32, win64, work, c, version = fixture.start(arguments, __doc__)
    unsigned_name, signed_name = f"orvane-{version}-windows.zip", f"orvane-{version}-windows-signed.zip"

    def package(out, *options):
        return run([sys.executable, str(source / "packaging" / "package.py"), str(source), str(win32),
                    str(win64), str(out), *map(str, options)])

    status, output = package(work / "unsigned")
    if status != 0:
        sys.exit(f"FAILED: the unsigned release:\n{output}\n0 passed, 1 failed")
    unsigned = fixture.zip_entries(work / "unsigned" / unsigned_name)
    good = work / "signed-elsewhere"
    sign_elsewhere(unsigned, good, c)

    made = []
    for attempt in ("first", "second"):
        out = work / f"taken-{attempt}"
        status, output = package(out, "--signed-binaries", good)
        check(f"{attempt} run: package.py takes the binaries signed elsewhere",
              None if status == 0 else f"exit {status}:\n{output}")
        if status != 0:
            continue
        made.append((out / signed_name).read_bytes())
        signed = fixture.zip_entries(out / signed_name)
        if attempt == "second":
            continue
        check("the signed zip holds the unsigned zip's files",
              None if sorted(signed) == sorted(unsigned) else f"{sorted(signed)}")
        differ = [name for name in BINARIES if signed.get(name) != (good / name).read_bytes()]
        check("its four binaries are the signed ones byte for byte",
              None if not differ else f"these differ: {differ}")
        others = [name for name in unsigned if name not in BINARIES
                  and name not in ("SHA256SUMS.txt", "SBOM.cdx.json")
                  and signed.get(name) != unsigned[name]]
        check("every other file but SHA256SUMS.txt and SBOM.cdx.json is the unsigned zip's",
              None if not others else f"these differ: {others}")
        listed = {c["bom-ref"]: c["hashes"][0]["content"]
                  for c in json.loads(signed["SBOM.cdx.json"])["components"] if "hashes" in c}
        wrong = [name for name in BINARIES
                 if listed.get(f"file:{name}") != hashlib.sha256(signed[name]).hexdigest()]
        check("SBOM.cdx.json gives the signed binaries' SHA-256",
              f"not for {wrong}" if wrong else None)
        unpacked = out / "unpacked"
        with zipfile.ZipFile(out / signed_name) as archive:
            archive.extractall(unpacked)
        status, said = run(["sha256sum", "--strict", "-c", "SHA256SUMS.txt"], cwd=unpacked)
        check("SHA256SUMS.txt checks the signed files",
              None if status == 0 and said.count(": OK") == len(signed) - 1 else f"exit {status}:\n{said}")
        check("the unsigned zip is the one made without signing",
              None if (out / unsigned_name).read_bytes() == (work / "unsigned" / unsigned_name).read_bytes()
              else "it differs")
    if len(made) == 2:
        check("made twice from the same binaries, the signed zip is the same bytes",
              None if made[0] == made[1] else
              f"sha256 {hashlib.sha256(made[0]).hexdigest()} and {hashlib.sha256(made[1]).hexdigest()}")

    # A signature that carries the signer's certificate alone: its root given with --ca-file.
    alone = work / "signer-alone"
    sign_elsewhere(unsigned, alone, c, alone=True)
    out = work / "taken-with-root"
    status, output = package(out, "--signed-binaries", alone, "--ca-file", c / "authority.pem")
    check("signatures that carry the signer's certificate alone are taken with --ca-file",
          None if status == 0 and (out / signed_name).is_file() else f"exit {status}:\n{output}")

    # Each refusal: a copy of the good folder with one thing wrong.
    def missing(folder):
        (folder / "x64/orvane-host.exe").unlink()

    def build_binary(folder):
        (folder / "x86/orvane-host.exe").write_bytes(unsigned["x86/orvane-host.exe"])

    def changed(folder):
        path = folder / "x64/Orvane.dll"
        path.write_bytes(flipped(path.read_bytes()))

    def appended(folder):
        path = folder / "x86/Orvane.dll"
        path.write_bytes(path.read_bytes() + b"\0" * 8)

    def other_build(folder):
        shutil.copy(folder / "x86/Orvane.dll", folder / "x64/Orvane.dll")

    def over_other_bytes(folder):
        # Signed over a binary with one byte changed, that byte then put back: the file is the
        # build's plus a signature, but the signature is not over it.
        sign_elsewhere(unsigned, folder, c, alter=lambda name, data: flipped(data))
        for name in BINARIES:
            path = folder / name
            path.write_bytes(flipped(path.read_bytes()))

    def sha1(folder):
        sign_elsewhere(unsigned, folder, c, digest="sha1")

    def expired(folder):
        sign_elsewhere(unsigned, folder, c, pkcs12="expired.p12")

    refusals = (
        ("a binary missing", missing, "x64/orvane-host.exe is missing"),
        ("the build's unsigned binary", build_binary,
         "x86/orvane-host.exe is not this build's x86/orvane-host.exe with a signature added: it has no signature"),
        ("a byte changed outside the signature", changed,
         f"x64/Orvane.dll is not this build's x64/Orvane.dll with a signature added: it differs from "
         f"the build's binary at byte {CHANGED_AT}, outside its signature"),
        ("bytes after the signature", appended,
         "x86/Orvane.dll is not this build's x86/Orvane.dll with a signature added: its certificate table"),
        ("another build's binary", other_build,
         "x64/Orvane.dll is not this build's x64/Orvane.dll with a signature added"),
        ("a signature over other bytes", over_other_bytes,
         "x64/Orvane.dll: its signature's digest is not these bytes' (changed after signing?)"),
        ("a signature with SHA-1", sha1,
         "x64/Orvane.dll: its signature's digest is not SHA-256 (signtool: /fd sha256)"),
        ("a signature by an expired certificate", expired,
         'x64/Orvane.dll: the certificate "CN=Orvane throwaway signer" expired on Jan  1 00:00:00 2020 GMT'),
    )
    def cut_short(folder):
        path = folder / "x86/orvane-host.exe"
        data = path.read_bytes()
        pe = int.from_bytes(data[0x3C:0x40], "little")
        path.write_bytes(data[:pe + 26])  # its optional header's magic, then nothing

    def root_unknown(folder):
        sign_elsewhere(unsigned, folder, c, alone=True)

    refusals += (
        ("a binary cut short in its headers", cut_short,
         "x86/orvane-host.exe is not this build's x86/orvane-host.exe with a signature added: it is "
         "cut short inside its headers; no signed zip made"),
        ("a signature whose root nothing holds", root_unknown,
         "x64/Orvane.dll: its signature's chain reaches no root that the signature, the system's "
         "bundle or --ca-file holds (give your CA's root with --ca-file FILE); no signed zip made"),
    )
    for case, spoil, reason in refusals:
        folder = work / re.sub(r"[^A-Za-z0-9]+", "-", case)
        shutil.copytree(good, folder)
        spoil(folder)
        out = work / "refused"
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()
        (out / signed_name).write_bytes(b"an earlier run's")
        status, output = package(out, "--signed-binaries", folder)
        # The file is named by its path in the folder given.
        line = f"package.py: {folder}/{reason}" if not reason.endswith("is missing") else \
            f"package.py: --signed-binaries {folder}: {reason}"
        problems = [problem for problem, bad in (
            (f"exit {status}", status in (0, "timeout")),
            (f"no {line!r} in what it said", line not in output),
            ("a traceback", "Traceback" in output),
            (f"a signed zip is there", any(out.glob(f"{signed_name}*")))) if bad]
        check(f"{case}: refused by the file's name, no signed zip",
              None if not problems else "; ".join(problems) + f":\n{output}")

    print(f"{counts['passed']} passed, {counts['failed']} failed")
    if counts["failed"] == 0:
        shutil.rmtree(work)
    sys.exit(0 if counts["failed"] == 0 else 1)


if __name__ == "__main__":
    main(sys.argv[1:])
