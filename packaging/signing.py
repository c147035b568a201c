"""Signing the release's binaries (Authenticode, SHA-256) with osslsigncode, after openssl has
checked that the certificate and key are what Windows would take for signing a program.

Signing refuses, before any zip is made, what Windows would refuse: a key that is not the
certificate's, a certificate outside its validity dates, one whose extended key usage lacks code
signing, or whose key usage lacks digital signatures. Every refusal, as every failure to sign,
removes a signed zip of an earlier run (package.py removes it before it calls anything here).
"""
import datetime
import os
import pathlib
import re
import subprocess
import sys

SIGNED_KINDS = (".dll", ".exe")  # the entries signing signs
OPENSSL_ERROR = re.compile(r"^[0-9A-F]+:error:")


def refuse(message):
    sys.exit(f"package.py: {message}; no signed zip made")


def signing_problem(options):
    """Why the signing options cannot go together, or None."""
    if options.pkcs12 and (options.cert or options.key):
        return "give --pkcs12, or --cert and --key, not both"
    if bool(options.cert) != bool(options.key):
        return "--cert and --key go together"
    for name in ("password_file", "timestamp", "url"):
        if not wanted(options) and getattr(options, name):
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


def add_arguments(parser):
    """The signing options, on package.py's parser."""
    parser.add_argument("--pkcs12", type=pathlib.Path)
    parser.add_argument("--cert", type=pathlib.Path)
    parser.add_argument("--key", type=pathlib.Path)
    parser.add_argument("--password-file", type=pathlib.Path)
    parser.add_argument("--timestamp")
    parser.add_argument("--url")


def wanted(options):
    """Whether the options ask for a signed zip."""
    return bool(options.pkcs12 or options.cert or options.key)
