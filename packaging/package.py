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
  SIGNING: --pkcs12 FILE, or --cert FILE --key FILE (PEM); --password-file FILE (the first line,
  without its line end, is the password of the PKCS#12 file or of the key); --timestamp URL (an
  RFC 3161 time-stamping service, off by default: it needs the network); --url URL (the product's
  page, in the signature)

Signing refuses, before any zip is made, what Windows would refuse: a key that is not the
certificate's, a certificate outside its validity dates, one whose extended key usage lacks code
signing, or whose key usage lacks digital signatures. Every refusal, as every failure to sign,
removes a signed zip of an earlier run.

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
import datetime
import hashlib
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import textwrap
import time
import zipfile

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


SIGNED_KINDS = (".dll", ".exe")  # the entries signing signs
OPENSSL_ERROR = re.compile(r"^[0-9A-F]+:error:")


def parsed_arguments(arguments):
    parser = argparse.ArgumentParser(prog="package.py", usage=__doc__)
    for name in ("source", "win32", "win64", "out"):
        parser.add_argument(name, type=pathlib.Path)
    parser.add_argument("--pkcs12", type=pathlib.Path)
    parser.add_argument("--cert", type=pathlib.Path)
    parser.add_argument("--key", type=pathlib.Path)
    parser.add_argument("--password-file", type=pathlib.Path)
    parser.add_argument("--timestamp")
    parser.add_argument("--url")
    options = parser.parse_args(arguments)
    options.sign = bool(options.pkcs12 or options.cert or options.key)
    return options


def refuse(message):
    sys.exit(f"package.py: {message}; no signed zip made")


def signing_problem(options):
    """Why the signing options cannot go together, or None."""
    if options.pkcs12 and (options.cert or options.key):
        return "give --pkcs12, or --cert and --key, not both"
    if bool(options.cert) != bool(options.key):
        return "--cert and --key go together"
    for name in ("password_file", "timestamp", "url"):
        if not options.sign and getattr(options, name):
            return (f"--{name.replace('_', '-')} goes with a certificate (--pkcs12, or --cert and "
                    "--key)")
    for name in ("pkcs12", "cert", "key", "password_file"):
        path = getattr(options, name)
        if path is not None and not path.is_file():
            return f"--{name.replace('_', '-')} {path} is not a file"
    return None


def first_line(path):
    """A password file's password: its first line, without its line end (LF or CRLF)."""
    line = path.read_bytes().split(b"\n", 1)[0]
    return line[:-1] if line.endswith(b"\r") else line


def openssl(arguments, given=None):
    """(exit status, standard output, what it said on standard error in short). In a session of
    its own with nothing on standard input but `given`: it can never ask for a pass phrase."""
    try:
        done = subprocess.run(["openssl", *arguments], input=given or b"", stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, start_new_session=True, timeout=60)
    except FileNotFoundError:
        refuse("openssl is not installed (the Debian package openssl)")
    said = []
    for line in done.stderr.decode("utf-8", "replace").splitlines():
        # An error queue line, "...:error:CODE:LIBRARY:FUNCTION:REASON:FILE:LINE:": its reason.
        line = line.split(":")[5] if OPENSSL_ERROR.match(line) and line.count(":") > 5 else line.strip()
        if line and line not in said:
            said.append(line)
    return done.returncode, done.stdout.decode("utf-8", "replace"), "; ".join(said)


PEM_BLOCK = re.compile(r"-----BEGIN ([A-Z ]+)-----\n.*?\n-----END \1-----\n?", re.S)


def pem_blocks(text, kind):
    return [match.group(0) for match in PEM_BLOCK.finditer(text) if match.group(1) == kind]


def certificate_facts(pem):
    """{subject, notBefore, notAfter, key: the public key's PEM, Key Usage, Extended Key Usage:
    the usages listed, each only when the certificate has the extension}, or None."""
    status, said, _ = openssl(["x509", "-noout", "-subject", "-nameopt", "RFC2253", "-startdate",
                               "-enddate", "-pubkey", "-ext", "keyUsage,extendedKeyUsage"],
                              pem.encode())
    keys = pem_blocks(said, "PUBLIC KEY")
    if status != 0 or not keys:
        return None
    facts = {"key": keys[0]}
    lines = said.splitlines()
    for index, line in enumerate(lines):
        field = re.match(r"^(subject|notBefore|notAfter)=(.*)$", line)
        if field:
            facts[field.group(1)] = field.group(2).strip()
        extension = re.match(r"^X509v3 (Key Usage|Extended Key Usage):", line)
        if extension and index + 1 < len(lines):
            facts[extension.group(1)] = [usage.strip() for usage in lines[index + 1].split(",")]
    return facts


def openssl_time(text):
    """openssl's "Jan  1 00:00:00 2020 GMT"."""
    moment = datetime.datetime.strptime(text.replace(" GMT", ""), "%b %d %H:%M:%S %Y")
    return moment.replace(tzinfo=datetime.timezone.utc)


def credentials(options, work):
    """osslsigncode's credential arguments, once the certificate and key are what Windows would
    take for signing a program; else a refusal that says what is wrong. The password goes to
    openssl and osslsigncode in a file of work's (a folder only this user can enter), mode 0600,
    holding the password file's first line only: on a command line every user's `ps` would show
    it."""
    passin = ["-passin", "pass:"]  # no password: an encrypted key fails rather than asks
    password_note = "without a password (Wrong password? give --password-file)"
    if options.password_file:
        password = work / "password"
        with os.fdopen(os.open(password, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as file:
            file.write(first_line(options.password_file))
        passin = ["-passin", f"file:{password}"]
        password_note = "with the password file's first line (Wrong password?)"

    if options.pkcs12:
        named = f"--pkcs12 {options.pkcs12}"
        status, said, why = openssl(["pkcs12", "-in", str(options.pkcs12), "-nodes", *passin])
        if status != 0 and "unsupported" in why:  # one of OpenSSL 1's ciphers
            status, said, why = openssl(["pkcs12", "-legacy", "-in", str(options.pkcs12), "-nodes",
                                         *passin])
        if status != 0 or not pem_blocks(said, "PRIVATE KEY"):
            refuse(f"{named}: cannot open it {password_note}: {why or 'no key in it'}")
        key_text, certificates = pem_blocks(said, "PRIVATE KEY")[0], pem_blocks(said, "CERTIFICATE")
        status, public, why = openssl(["pkey", "-pubout"], key_text.encode())
        mismatch = f"{named}: its key is not the key of any certificate in it"
    else:
        named = f"--cert {options.cert}"
        certificates = pem_blocks(options.cert.read_text(encoding="latin-1"), "CERTIFICATE")
        if not certificates:  # one DER certificate, or none
            status, said, _ = openssl(["x509", "-in", str(options.cert)])
            certificates = pem_blocks(said, "CERTIFICATE") if status == 0 else []
        status, public, why = openssl(["pkey", "-in", str(options.key), "-pubout", *passin])
        if status != 0:
            refuse(f"--key {options.key}: cannot read the key {password_note}: {why}")
        mismatch = f"--key {options.key} is not the key of the certificate in {named}"
    facts = [certificate_facts(pem) for pem in certificates]
    if not any(facts):
        refuse(f"{named}: no certificate in it")
    # The signer is the certificate of the key; any others are its chain.
    signer = next((fact for fact in facts if fact and fact["key"] == public), None)
    if signer is None:
        refuse(f"{mismatch}: Windows would find every signature by it broken")
    who = f"{named}: the certificate \"{signer.get('subject', '')}\""
    now = datetime.datetime.now(datetime.timezone.utc)
    if now < openssl_time(signer["notBefore"]):
        refuse(f"{who} is not valid before {signer['notBefore']}: Windows refuses a signature by "
               "a certificate not yet valid")
    if now > openssl_time(signer["notAfter"]):
        refuse(f"{who} expired on {signer['notAfter']}: Windows refuses a signature by an expired "
               "certificate")
    # Without the extension a certificate is for every use; with it, only for those it lists.
    if "Extended Key Usage" in signer and "Code Signing" not in signer["Extended Key Usage"]:
        refuse(f"{who} is not for code signing (its extended key usage: "
               f"{', '.join(signer['Extended Key Usage'])}): Windows refuses it for programs")
    if "Key Usage" in signer and "Digital Signature" not in signer["Key Usage"]:
        refuse(f"{who} may not make digital signatures (its key usage: "
               f"{', '.join(signer['Key Usage'])}): Windows refuses it for programs")

    if options.pkcs12:
        arguments = ["-pkcs12", str(options.pkcs12)]
    else:
        arguments = ["-certs", str(options.cert), "-key", str(options.key)]
    if options.password_file:
        arguments += ["-readpass", str(work / "password")]
    return arguments


def sign(entries, credentials, options, version, work):
    """entries with each binary replaced by its signed copy; exits with osslsigncode's reason
    when one cannot be signed."""
    product = ["-n", f"Orvane {version}"] + (["-i", options.url] if options.url else [])
    timestamp = ["-ts", options.timestamp] if options.timestamp else []
    signed = dict(entries)
    for name in sorted(entries):
        if not name.endswith(SIGNED_KINDS):
            continue
        unsigned = work / "unsigned"
        out = work / "signed"
        unsigned.write_bytes(entries[name])
        out.unlink(missing_ok=True)
        try:
            # A session of its own: without a terminal, OpenSSL cannot fall back to asking for
            # the pass phrase there when the file's is wrong.
            done = subprocess.run(
                ["osslsigncode", "sign", *credentials, "-h", "sha256", *product, *timestamp,
                 "-in", str(unsigned), "-out", str(out)],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                start_new_session=True, timeout=300)
        except FileNotFoundError:
            refuse("osslsigncode is not installed (the Debian package osslsigncode)")
        except subprocess.TimeoutExpired:
            refuse(f"signing {name} did not end within 300 s (the time-stamping service?)")
        if done.returncode != 0 or not out.is_file():
            said = done.stdout.decode("utf-8", "replace").splitlines()
            # osslsigncode's own lines say why; OpenSSL's error queue after them says how.
            reasons = [line.strip() for line in said if line.strip() and
                       not OPENSSL_ERROR.match(line) and line.strip() != "Failed" and
                       not line.endswith("pass phrase:")]
            refuse(f"signing {name} failed: {'; '.join(reasons) or 'no reason given'}")
        signed[name] = out.read_bytes()
    return signed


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
    problem = signing_problem(options)
    if problem:
        refuse(problem)

    with tempfile.TemporaryDirectory(prefix="orvane-sign-") as work:
        work = pathlib.Path(work)
        signing = credentials(options, work) if options.sign else None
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
        if signing is not None:
            signed = sign({name: data for name, data in release.items() if name != "SHA256SUMS.txt"},
                          signing, options, version, work)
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
