#!/usr/bin/env python3
"""signing_test.py SOURCE WIN32_BUILD WIN64_BUILD WORK: the release's signing path, with a
throwaway certificate authority and code-signing certificates made in WORK by openssl.

Signed with the certificate as a PKCS#12 file and as PEM certificate and key, and with a password
file of two lines (its first is the password), each of the signed zip's four binaries must verify
(osslsigncode verify) against that authority and against no other, name the signer and the SHA-256
digest, and differ from the unsigned one only by the signature: the same bytes but for the PE
checksum and the security directory, with the certificate table appended. The rest of the signed
zip is the unsigned zip's but for SHA256SUMS.txt, which checks the signed binaries (sha256sum -c),
and the signed zip passes unpack_test.sh as the unsigned one does: the signed programs run under
Wine. The unsigned zip is the same bytes as one made without a certificate, the binaries in the
builds are untouched, the password is on no command line and in no output, and osslsigncode reads
it from a file of mode 0600 that is gone afterwards. What Windows would refuse is refused with a
clear message and leaves no signed zip, not even an earlier run's: a certificate expired or not
yet valid, one whose extended key usage lacks code signing or whose key usage lacks digital
signatures, an intermediate of the PEM chain or the PKCS#12 file that has expired or whose
extended key usage lacks code signing, a key that is not the certificate's, a wrong or missing
password, a missing certificate, a password file without a certificate, an openssl that never
ends (its own line once its 60 s are past); and ./dev package refuses a missing certificate
before it builds anything, and takes this version's earlier signed zip with it, not another
version's. A PEM chain through a good intermediate signs and verifies.
"""
import hashlib
import json
import os
import pathlib
import re
import shlex
import shutil
import stat
import struct
import subprocess
import sys
import zipfile

TIMEOUT_S = 300
PASSWORD = "throwaway-4f1c9e"  # distinctive, to be looked for in outputs and command lines
SIGNER = "Orvane throwaway signer"
BINARIES = ("x86/Orvane.dll", "x86/orvane-host.exe", "x64/Orvane.dll", "x64/orvane-host.exe")
EXTENSIONS = """\
[req]
distinguished_name = name
prompt = no
[name]
CN = unused
[ca]
default_ca = issuing
[issuing]
database = issued.txt
new_certs_dir = issued
serial = serial
default_md = sha256
policy = any_name
unique_subject = no
[any_name]
commonName = supplied
[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
[encipherment]
basicConstraints = critical, CA:FALSE
keyUsage = critical, keyEncipherment
extendedKeyUsage = codeSigning
[intermediate]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[server_intermediate]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""
# Intermediates between the authority and the signer's key: (file, openssl ca's dates,
# extensions). Windows checks each one's dates and extended key usage as it does the signer's.
INTERMEDIATES = (
    ("intermediate", ["-days", "2"], "intermediate"),
    ("expired-intermediate", ["-startdate", "20190101000000Z", "-enddate", "20200101000000Z"],
     "intermediate"),
    ("server-intermediate", ["-days", "2"], "server_intermediate"),
)
# The signer's key in certificates Windows would refuse: (file, openssl ca's dates, extensions).
REFUSED_CERTIFICATES = (
    ("expired", ["-startdate", "20190101000000Z", "-enddate", "20200101000000Z"], "signer"),
    ("not-yet-valid", ["-startdate", "20990101000000Z", "-enddate", "20991231000000Z"], "signer"),
    ("server", ["-days", "2"], "server"),
    ("encipherment", ["-days", "2"], "encipherment"),
)

counts = {"passed": 0, "failed": 0}


def check(what, problem):
    """problem: None when the check holds, else what went wrong."""
    if problem is None:
        counts["passed"] += 1
        print(f"ok: {what}")
    else:
        counts["failed"] += 1
        print(f"FAILED: {what}")
        print("\n".join("  " + line for line in str(problem).splitlines()))


def run(arguments, timeout=TIMEOUT_S, **options):
    """(exit status, standard output and error together)."""
    try:
        done = subprocess.run(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=timeout, **options)
    except subprocess.TimeoutExpired:
        return "timeout", f"(no end within {timeout} s)"
    return done.returncode, done.stdout.decode("utf-8", "replace")


def openssl(folder, *arguments):
    status, output = run(["openssl", *arguments], cwd=folder)
    if status != 0:
        sys.exit(f"FAILED: openssl {' '.join(arguments)}:\n{output}\n0 passed, 1 failed")


def make_certificates(folder):
    """A certificate authority, and a code-signing certificate it issued, in every form signing
    takes; certificates of the same key that Windows would refuse; a second authority that issued
    nothing."""
    folder.mkdir(parents=True)
    (folder / "openssl.cnf").write_text(EXTENSIONS)
    (folder / "password").write_text(PASSWORD + "\n")
    (folder / "password-two-lines").write_bytes(PASSWORD.encode() + b"\r\nnot the password\r\n")
    (folder / "wrong-password").write_text("not-" + PASSWORD + "\n")
    for name, subject in (("authority", "Orvane throwaway authority"), ("other", "Another authority")):
        openssl(folder, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
                "-out", f"{name}.pem", "-days", "2", "-subj", f"/CN={subject}",
                "-config", "openssl.cnf", "-extensions", "authority")
    openssl(folder, "req", "-new", "-newkey", "rsa:2048", "-passout", "file:password", "-keyout",
            "signer.key", "-out", "signer.csr", "-subj", f"/CN={SIGNER}", "-config", "openssl.cnf")
    openssl(folder, "x509", "-req", "-in", "signer.csr", "-CA", "authority.pem", "-CAkey",
            "authority.key", "-CAcreateserial", "-out", "signer.pem", "-days", "2",
            "-extfile", "openssl.cnf", "-extensions", "signer")
    # openssl reads -passin and -passout of one file as its first and second lines.
    shutil.copy(folder / "password", folder / "password-again")
    # The refused certificates are the signer's key too, so that only what is refused differs.
    (folder / "issued").mkdir()
    (folder / "issued.txt").write_text("")
    (folder / "serial").write_text("01\n")
    for name, dates, extensions in REFUSED_CERTIFICATES:
        openssl(folder, "ca", "-config", "openssl.cnf", "-batch", "-notext", "-cert", "authority.pem",
                "-keyfile", "authority.key", "-in", "signer.csr", "-out", f"{name}.pem", *dates,
                "-extfile", "openssl.cnf", "-extensions", extensions)
    for name in ("signer", "expired", "encipherment"):
        openssl(folder, "pkcs12", "-export", "-in", f"{name}.pem", "-inkey", "signer.key", "-passin",
                "file:password", "-certfile", "authority.pem", "-out", f"{name}.p12", "-passout",
                "file:password-again")
    # The signer's key under each intermediate: a PEM chain (signer, intermediate, authority) and
    # a PKCS#12 file of the same.
    for name, dates, extensions in INTERMEDIATES:
        openssl(folder, "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
                "-out", f"{name}.csr", "-subj", f"/CN=Orvane throwaway {name}", "-config", "openssl.cnf")
        openssl(folder, "ca", "-config", "openssl.cnf", "-batch", "-notext", "-cert", "authority.pem",
                "-keyfile", "authority.key", "-in", f"{name}.csr", "-out", f"{name}.pem", *dates,
                "-extfile", "openssl.cnf", "-extensions", extensions)
        openssl(folder, "x509", "-req", "-in", "signer.csr", "-CA", f"{name}.pem", "-CAkey",
                f"{name}.key", "-CAcreateserial", "-out", f"under-{name}.pem", "-days", "2",
                "-extfile", "openssl.cnf", "-extensions", "signer")
        chain = "".join((folder / f).read_text() for f in (f"under-{name}.pem", f"{name}.pem", "authority.pem"))
        (folder / f"chain-{name}.pem").write_text(chain)
        openssl(folder, "pkcs12", "-export", "-in", f"chain-{name}.pem", "-inkey", "signer.key",
                "-passin", "file:password", "-out", f"chain-{name}.p12", "-passout", "file:password-again")


def pe_fields(data):
    """Offsets of the PE checksum and of the security directory's entry, or None."""
    if len(data) < 0x40:
        return None
    header = struct.unpack_from("<I", data, 0x3C)[0]
    if data[header:header + 4] != b"PE\0\0":
        return None
    optional = header + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    return optional + 64, directories + 4 * 8


def signature_only_difference(unsigned, signed):
    """None when signed is unsigned with an Authenticode signature added and nothing else."""
    fields = pe_fields(unsigned)
    if fields is None or pe_fields(signed) != fields:
        return "not PE files with the same headers"
    checksum, security = fields
    if struct.unpack_from("<II", unsigned, security) != (0, 0):
        return "the unsigned binary has a security directory already"
    table, size = struct.unpack_from("<II", signed, security)
    if table != (len(unsigned) + 7) // 8 * 8 or table + size != len(signed):
        return (f"the certificate table is at {table} with {size} bytes in {len(signed)}, not "
                f"appended to the unsigned {len(unsigned)} bytes")

    def masked(data):
        data = bytearray(data)
        data[checksum:checksum + 4] = bytes(4)
        data[security:security + 8] = bytes(8)
        return bytes(data)

    before = masked(unsigned + bytes(table - len(unsigned)))
    after = masked(signed[:table])
    if before != after:
        first = next(i for i in range(len(before)) if before[i] != after[i])
        return f"the bytes before the certificate table differ, first at {first}"
    return None


def zip_entries(path):
    with zipfile.ZipFile(path) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


def verify(binary, authority):
    return run(["osslsigncode", "verify", "-CAfile", str(authority), "-in", str(binary)])


def digests(paths):
    return {path: hashlib.sha256(path.read_bytes()).digest() for path in paths}


# The server that cmake/wine-run.sh's Wine starts, for 32- and 64-bit prefixes alike.
WINESERVER = "/usr/lib/wine/wineserver"


def remove(work):
    """work removed, once the Wine servers of the prefixes unpack_test.sh made in it have ended:
    a server writes the registry into its prefix as it ends."""
    for prefix in work.glob("*/as-used/prefix-*"):
        if not prefix.is_dir():
            continue
        environment = {name: value for name, value in os.environ.items() if name != "WINEARCH"}
        environment["WINEPREFIX"] = str(prefix)
        for flag in ("-k", "-w"):
            status, said = run([WINESERVER, flag], timeout=120, env=environment)
            if status == "timeout":
                sys.exit(f"FAILED: the Wine server of {prefix} did not end within 120 s")
    shutil.rmtree(work)


def start(arguments, usage):
    """The signing tests' common start: SOURCE WIN32 WIN64 WORK from the command line (else the
    usage), WORK made afresh (removed as remove() does), a throwaway certificate authority in
    WORK/certificates, and the version CMakeLists.txt names."""
    if len(arguments) != 4:
        raise SystemExit(usage)
    source, win32, win64 = (pathlib.Path(argument).resolve() for argument in arguments[:3])
    work = pathlib.Path(arguments[3]).resolve()
    if work.exists():
        remove(work)
    certificates = work / "certificates"
    make_certificates(certificates)
    version = re.search(r"project\(\s*Orvane\s+VERSION\s+([0-9.]+)",
                        (source / "CMakeLists.txt").read_text()).group(1)
    return source, win32, win64, work, certificates, version


def main(arguments):
    source, win32, win64, work, certificates, version = start(arguments, __doc__)
    unsigned_name, signed_name = f"orvane-{version}-windows.zip", f"orvane-{version}-windows-signed.zip"

    # osslsigncode and openssl through shims that record their command lines, where `ps` would
    # show them, and the mode and name of the file osslsigncode reads the password from.
    shims = work / "shims"
    shims.mkdir()
    password_files = work / "password-files"
    for program in ("osslsigncode", "openssl"):
        shim = shims / program
        shim.write_text(f'#!/bin/sh\nprintf "%s\\n" "{program} $*" >>"{work}/command-lines"\n'
                        'previous=\nfor argument; do\n'
                        f'    [ "$previous" != -readpass ] || stat -c "%a %n" "$argument" >>"{password_files}"\n'
                        '    previous=$argument\ndone\n'
                        f'exec "{shutil.which(program)}" "$@"\n')
        shim.chmod(shim.stat().st_mode | stat.S_IXUSR)
    environment = dict(os.environ, PATH=f"{shims}:{os.environ['PATH']}")

    def package(out, *signing, terminal=False):
        command = [sys.executable, str(source / "packaging" / "package.py"), str(source),
                   str(win32), str(win64), str(out), *map(str, signing)]
        if not terminal:
            return run(command, env=environment)
        # In a terminal of its own (script's), as a maintainer runs it: nothing may wait there
        # for a pass phrase. Quick to fail, so a short bound.
        return run(["script", "-qec", shlex.join(command), "/dev/null"], env=environment,
                   timeout=60)

    built = [build / "bin" / name for build in (win32, win64) for name in ("Orvane.dll", "orvane-host.exe")]
    built_before = digests(built)
    status, output = package(work / "unsigned")
    if status != 0:
        print(output)
        sys.exit("FAILED: the unsigned release\n0 passed, 1 failed")
    reference = (work / "unsigned" / unsigned_name).read_bytes()
    unsigned = zip_entries(work / "unsigned" / unsigned_name)
    outputs = [output]

    c = certificates
    forms = (
        ("a PKCS#12 file", ["--pkcs12", c / "signer.p12", "--password-file", c / "password"]),
        ("a PEM certificate and key", ["--cert", c / "signer.pem", "--key", c / "signer.key",
                                       "--password-file", c / "password"]),
        ("a PKCS#12 file and a password file of two lines (CRLF)",
         ["--pkcs12", c / "signer.p12", "--password-file", c / "password-two-lines"]),
        ("a PEM chain through an intermediate", ["--cert", c / "chain-intermediate.pem", "--key",
                                                 c / "signer.key", "--password-file", c / "password"]),
    )
    for form, signing in forms:
        out = work / re.sub(r"[^A-Za-z0-9]+", "-", form).strip("-")
        status, output = package(out, *signing)
        outputs.append(output)
        check(f"{form}: package.py signs", None if status == 0 else f"exit {status}:\n{output}")
        if status != 0:
            continue
        check(f"{form}: the unsigned zip is the bytes made without a certificate",
              None if (out / unsigned_name).read_bytes() == reference else "it differs")
        signed = zip_entries(out / signed_name)
        check(f"{form}: the signed zip holds the unsigned zip's files",
              None if sorted(signed) == sorted(unsigned) else f"{sorted(signed)}")
        if sorted(signed) != sorted(unsigned):
            continue
        unpacked = out / "unpacked"
        with zipfile.ZipFile(out / signed_name) as archive:
            archive.extractall(unpacked)
        for name in BINARIES:
            status, said = verify(unpacked / name, c / "authority.pem")
            wanted = ("Signature verification: ok", f"Subject: /CN={SIGNER}",
                      "Message digest algorithm  : SHA256", f"Text description: Orvane {version}")
            missing = [line for line in wanted if line not in said]
            check(f"{form}: {name} verifies against the authority, signed by {SIGNER} with SHA-256",
                  None if status == 0 and not missing else f"exit {status}, lacking {missing}:\n{said}")
            check(f"{form}: {name} differs from the unsigned one only by its signature",
                  signature_only_difference(unsigned[name], signed[name]))
        status, said = verify(unpacked / "x86/Orvane.dll", c / "other.pem")
        check(f"{form}: x86/Orvane.dll does not verify against another authority",
              None if status != 0 else said)
        same = [name for name in unsigned if name not in BINARIES
                and name not in ("SHA256SUMS.txt", "SBOM.cdx.json") and signed[name] != unsigned[name]]
        check(f"{form}: every other file but SHA256SUMS.txt and SBOM.cdx.json is the unsigned zip's",
              None if not same else f"these differ: {same}")
        listed = {c["bom-ref"]: c["hashes"][0]["content"]
                  for c in json.loads(signed["SBOM.cdx.json"])["components"] if "hashes" in c}
        wrong = [name for name in BINARIES if listed.get(f"file:{name}") != hashlib.sha256(signed[name]).hexdigest()]
        check(f"{form}: SBOM.cdx.json gives the signed binaries' SHA-256", f"not for {wrong}" if wrong else None)
        status, said = run(["sha256sum", "--strict", "-c", "SHA256SUMS.txt"], cwd=unpacked)
        check(f"{form}: SHA256SUMS.txt checks the signed files",
              None if status == 0 and said.count(": OK") == len(signed) - 1 else f"exit {status}:\n{said}")
        if form == forms[0][0]:
            # The signed zip as a Windows user gets it: unpacked into fresh Wine prefixes, its
            # programs run, its example host built, as the unsigned zip's own test does.
            status, said = run([str(pathlib.Path(__file__).resolve().with_name("unpack_test.sh")),
                                str(out / signed_name), version, str(source), str(out / "as-used")],
                               timeout=600)
            check(f"{form}: the signed zip passes the unsigned zip's unpacking test",
                  None if status == 0 else f"exit {status}:\n{said}")

    check("the binaries in the builds are untouched by signing",
          None if digests(built) == built_before else "a binary in build/ changed")

    # Each failure: a clear message, and no signed zip, not even one left from an earlier run.
    pem = ["--key", c / "signer.key", "--password-file", c / "password"]
    failures = (
        ("a wrong password for the PKCS#12 file",
         ["--pkcs12", c / "signer.p12", "--password-file", c / "wrong-password"], "Wrong password?", False),
        ("a wrong password for the PEM key, run in a terminal",
         ["--cert", c / "signer.pem", "--key", c / "signer.key", "--password-file", c / "wrong-password"],
         "Wrong password?", True),
        ("no password for a protected key, run in a terminal",
         ["--cert", c / "signer.pem", "--key", c / "signer.key"], "Wrong password?", True),
        ("a missing certificate",
         ["--pkcs12", c / "missing.p12", "--password-file", c / "password"],
         f"package.py: --pkcs12 {c / 'missing.p12'} is not a file; no signed zip made", False),
        ("a missing password file",
         ["--pkcs12", c / "signer.p12", "--password-file", c / "missing"],
         f"package.py: --password-file {c / 'missing'} is not a file; no signed zip made", False),
        ("a password file without a certificate", ["--password-file", c / "password"],
         "package.py: --password-file goes with a certificate (--pkcs12, or --cert and --key); "
         "no signed zip made", False),
        ("an expired certificate (PKCS#12)",
         ["--pkcs12", c / "expired.p12", "--password-file", c / "password"],
         f'package.py: --pkcs12 {c / "expired.p12"}: the certificate "CN={SIGNER}" expired on Jan  1 '
         "00:00:00 2020 GMT: Windows refuses a signature by an expired certificate; no signed zip made",
         False),
        ("a certificate not yet valid (PEM)", ["--cert", c / "not-yet-valid.pem", *pem],
         f'package.py: --cert {c / "not-yet-valid.pem"}: the certificate "CN={SIGNER}" is not valid '
         "before Jan  1 00:00:00 2099 GMT: Windows refuses a signature by a certificate not yet valid; "
         "no signed zip made", False),
        ("a certificate whose extended key usage lacks code signing (PEM)",
         ["--cert", c / "server.pem", *pem],
         f'package.py: --cert {c / "server.pem"}: the certificate "CN={SIGNER}" is not for code signing '
         "(its extended key usage: TLS Web Server Authentication): Windows refuses it for programs; "
         "no signed zip made", False),
        ("a certificate whose key usage lacks digital signatures (PKCS#12)",
         ["--pkcs12", c / "encipherment.p12", "--password-file", c / "password"],
         f'package.py: --pkcs12 {c / "encipherment.p12"}: the certificate "CN={SIGNER}" may not make '
         "digital signatures (its key usage: Key Encipherment): Windows refuses it for programs; "
         "no signed zip made", False),
        ("an intermediate of the PEM chain expired", ["--cert", c / "chain-expired-intermediate.pem", *pem],
         f'package.py: --cert {c / "chain-expired-intermediate.pem"}: the certificate "CN=Orvane '
         "throwaway expired-intermediate\" of the signer's chain (its issuer) expired on Jan  1 "
         "00:00:00 2020 GMT: Windows refuses a signature whose chain holds an expired certificate; "
         "no signed zip made", False),
        ("an intermediate of the PKCS#12 file expired",
         ["--pkcs12", c / "chain-expired-intermediate.p12", "--password-file", c / "password"],
         f'package.py: --pkcs12 {c / "chain-expired-intermediate.p12"}: the certificate "CN=Orvane '
         "throwaway expired-intermediate\" of the signer's chain (its issuer) expired on", False),
        ("an intermediate whose extended key usage lacks code signing (PKCS#12)",
         ["--pkcs12", c / "chain-server-intermediate.p12", "--password-file", c / "password"],
         f'package.py: --pkcs12 {c / "chain-server-intermediate.p12"}: the certificate "CN=Orvane '
         "throwaway server-intermediate\" of the signer's chain (its issuer) is not for code signing "
         "(its extended key usage: TLS Web Server Authentication): Windows refuses every certificate "
         "under it for programs; no signed zip made", False),
        ("a key that is not the certificate's",
         ["--cert", c / "signer.pem", "--key", c / "other.key", "--password-file", c / "password"],
         f"package.py: --key {c / 'other.key'} is not the key of the certificate in --cert "
         f"{c / 'signer.pem'}: Windows would find every signature by it broken; no signed zip made",
         False),
    )
    for case, signing, reason, terminal in failures:
        out = work / "failure"
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()
        stale = out / signed_name
        stale.write_bytes(b"an earlier run's")
        status, output = package(out, *signing, terminal=terminal)
        outputs.append(output)
        problems = []
        if status in (0, "timeout"):
            problems.append(f"exit {status}")
        if reason not in output:
            problems.append(f"no {reason!r} in what it said")
        if stale.exists():
            problems.append(f"{signed_name} is there")
        check(f"{case}: fails with a clear message and no signed zip",
              None if not problems else "; ".join(problems) + f":\n{output}")

    # ./dev package's own check comes before the build: a copy of dev alone, with nothing to
    # build, must stop at the certificate.
    alone = work / "dev-alone"
    (alone / "dist").mkdir(parents=True)
    shutil.copy2(source / "dev", alone / "dev")
    shutil.copy2(source / "CMakeLists.txt", alone / "CMakeLists.txt")
    stale = alone / "dist" / signed_name
    stale.write_bytes(b"an earlier run's")
    other_version = alone / "dist" / "orvane-0.9.0-windows-signed.zip"
    other_version.write_bytes(b"another release's")
    status, output = run([str(alone / "dev"), "package", "--pkcs12", "missing.p12", "--password-file",
                          str(c / "password")], cwd=certificates, env=environment)
    outputs.append(output)
    check("./dev package stops at a missing certificate before it builds, its signed zip gone and "
          "another version's kept",
          None if status == 2 and "--pkcs12 missing.p12: no such readable file" in output
          and not (alone / "build").exists() and not stale.exists() and other_version.exists()
          else f"exit {status}, {signed_name} {'there' if stale.exists() else 'gone'}, "
               f"{other_version.name} {'there' if other_version.exists() else 'gone'}:\n{output}")

    # An openssl that never ends (here one that waits on a child of its own, which holds its
    # output open): refused with its own line once its 60 s are past, no traceback, no signed zip.
    hung = work / "hung-openssl"
    hung.mkdir()
    (hung / "openssl").write_text("#!/bin/sh\nsleep 300\n")  # well past 60 s, yet it ends
    (hung / "openssl").chmod(0o755)
    out = work / "hung"
    out.mkdir()
    (out / signed_name).write_bytes(b"an earlier run's")
    status, output = run([sys.executable, str(source / "packaging" / "package.py"), str(source),
                          str(win32), str(win64), str(out), "--pkcs12", str(c / "signer.p12"),
                          "--password-file", str(c / "password")], timeout=240,
                         env=dict(os.environ, PATH=f"{hung}:{os.environ['PATH']}"))
    outputs.append(output)
    wanted = ("package.py: openssl pkcs12 did not end within 60 s (a hung openssl, engine or token?); "
              "no signed zip made")
    check("an openssl that hangs is refused with its own line, no traceback and no signed zip",
          None if status not in (0, "timeout") and wanted in output and "Traceback" not in output
          and not (out / signed_name).exists() else f"exit {status}:\n{output}")

    lines = (work / "command-lines").read_text() if (work / "command-lines").exists() else ""
    signs = [line for line in lines.splitlines() if line.startswith("osslsigncode sign ")]
    check("every signing asks for SHA-256", None if signs and all(" -h sha256 " in line for line in signs)
          else f"the sign commands:\n{chr(10).join(signs) or '(none)'}")
    shown = [text for text in outputs + [lines] if PASSWORD in text]
    check("the password is on no command line and in no output",
          None if not shown else f"it is in:\n{shown[0]}")
    read = password_files.read_text().splitlines() if password_files.exists() else []
    left = [line for line in read if line.split(" ", 1)[0] != "600" or
            pathlib.Path(line.split(" ", 1)[1]).exists()]
    check("osslsigncode reads the password from a file of mode 0600, gone afterwards",
          None if read and not left else f"the files it read:\n{chr(10).join(read) or '(none)'}")

    print(f"{counts['passed']} passed, {counts['failed']} failed")
    if counts["failed"] == 0:
        remove(work)
    sys.exit(0 if counts["failed"] == 0 else 1)


if __name__ == "__main__":
    main(sys.argv[1:])
