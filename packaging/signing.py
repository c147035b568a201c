"""Signing the release's binaries (Authenticode, SHA-256), or taking binaries signed elsewhere.

Three ways to a signed zip:
  --pkcs12 FILE, or --cert FILE --key FILE (PEM)   a key in a file: osslsigncode signs here
  --pkcs11-module FILE --cert pkcs11:URI|FILE --key pkcs11:URI
                                                   a key in a token or HSM, through its PKCS#11
                                                   library and OpenSSL's pkcs11 engine
  --signed-binaries DIR [--ca-file FILE]           the four binaries signed on another machine
                                                   (signtool, a cloud HSM), as x86/ and x64/;
                                                   --ca-file: the root they chain to, when
                                                   neither they nor the system's bundle hold it
--password-file FILE gives the password of the PKCS#12 file or key, or the token's PIN;
--timestamp URL and --url URL go with the first two.

Each refuses, before any zip is made, what Windows would refuse, for the signer's certificate and
every certificate of its chain (the certificates of the PKCS#12 file, the PEM file, the token's
certificate, or those the signature carries, followed from the signer up by issuer name): one
outside its validity dates, one whose extended key usage is there and allows no code signing
(the signer's must name it; an issuer's may say any usage); a signer whose key usage lacks digital
signatures, or whose certificate is not the key's. Binaries signed elsewhere must be this build's
bytes with one signature appended and nothing else, and that signature must verify. A
time-stamping service must give a time stamp for a test digest before any binary is signed.

Every wait is bounded: openssl OPENSSL_TIMEOUT_S, pkcs11-tool the same, the time-stamping
service's test TIMESTAMP_TIMEOUT_S, each osslsigncode SIGN_TIMEOUT_S (2.9 waits without end on a
service that takes the connection and never answers); a refusal names what did not end. Every refusal, as every
failure to sign, removes the signed zip of an earlier run of this version (package.py removes it
before it calls anything here).
"""
import datetime
import os
import pathlib
import re
import signal
import struct
import subprocess
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request

import pe_image

OPENSSL_TIMEOUT_S = 60  # openssl and pkcs11-tool read files or a token: seconds at most
SIGN_TIMEOUT_S = 300  # one binary, time stamp included
TIMESTAMP_TIMEOUT_S = 60  # the service's answer to the test request, from its start to its end
TIMESTAMP_REPLY_LIMIT = 1 << 20  # a time stamp is a few kilobytes
ENGINE_PACKAGE = "libengine-pkcs11-openssl"
ENGINE_SET = 'Engine "pkcs11" set.'
SIGNED_KINDS = (".dll", ".exe")  # the entries signing signs
OPENSSL_ERROR = re.compile(r"^[0-9A-F]+:error:")


def refuse(message):
    sys.exit(f"package.py: {message}; no signed zip made")


def signing_problem(options):
    """Why the signing options cannot go together, or None."""
    if options.signed_binaries:
        others = [name for name in ("pkcs12", "cert", "key", "pkcs11_module", "password_file",
                                    "timestamp", "url") if getattr(options, name)]
        if others:
            return (f"--signed-binaries takes binaries signed elsewhere, with their time stamp: "
                    f"give it without --{others[0].replace('_', '-')}")
        if not options.signed_binaries.is_dir():
            return f"--signed-binaries {options.signed_binaries} is not a folder"
        if options.ca_file and not options.ca_file.is_file():
            return f"--ca-file {options.ca_file} is not a file"
        return None
    if options.ca_file:
        return "--ca-file goes with --signed-binaries (the root their signatures chain to)"
    if options.pkcs12 and (options.cert or options.key or options.pkcs11_module):
        return "give --pkcs12, or --cert and --key, not both"
    if bool(options.cert) != bool(options.key):
        return "--cert and --key go together"
    token_key = bool(options.key and options.key.startswith("pkcs11:"))
    if options.pkcs11_module and not token_key:
        return "with --pkcs11-module, --key is the key as the token names it (a pkcs11: URI)"
    if token_key and not options.pkcs11_module:
        return f"--key {options.key} is in a token: give its PKCS#11 library with --pkcs11-module"
    if options.cert and options.cert.startswith("pkcs11:") and not options.pkcs11_module:
        return f"--cert {options.cert} is in a token: give its PKCS#11 library with --pkcs11-module"
    for name in ("password_file", "timestamp", "url"):
        if not wanted(options) and getattr(options, name):
            return (f"--{name.replace('_', '-')} goes with a certificate (--pkcs12, or --cert and "
                    "--key)")
    for name in ("pkcs12", "cert", "key", "password_file", "pkcs11_module"):
        path = getattr(options, name)
        in_token = str(path).startswith("pkcs11:")
        if path is not None and not in_token and not pathlib.Path(path).is_file():
            return f"--{name.replace('_', '-')} {path} is not a file"
    return None


def first_line(path):
    """A password file's password: its first line, without its line end (LF or CRLF)."""
    line = path.read_bytes().split(b"\n", 1)[0]
    return line[:-1] if line.endswith(b"\r") else line


def bounded(command, given=b"", timeout=OPENSSL_TIMEOUT_S, environment=None):
    """(exit status, standard output, standard error) of command, or None when it has not ended
    within timeout seconds: then it is killed with every process it started. In a session of its
    own with nothing on standard input but `given`: it can never ask for a pass phrase."""
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, start_new_session=True, env=environment)
    try:
        out, err = child.communicate(given, timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        return None
    return child.returncode, out, err


def short(stderr):
    """What a tool said on standard error, in short: of OpenSSL's error queue lines,
    "...:error:CODE:LIBRARY:FUNCTION:REASON:FILE:LINE:", the reason."""
    said = []
    for line in stderr.decode("utf-8", "replace").splitlines():
        line = line.split(":")[5] if OPENSSL_ERROR.match(line) and line.count(":") > 5 else line.strip()
        if line and line not in said and not line.startswith("Using configuration from"):
            said.append(line)
    return "; ".join(said)


def openssl(arguments, given=None, environment=None):
    """(exit status, standard output, what it said on standard error in short)."""
    try:
        done = bounded(["openssl", *arguments], given or b"", environment=environment)
    except FileNotFoundError:
        refuse("openssl is not installed (the Debian package openssl)")
    if done is None:
        refuse(f"openssl {arguments[0]} did not end within {OPENSSL_TIMEOUT_S} s (a hung openssl, "
               "engine or token?)")
    status, out, err = done
    return status, out.decode("utf-8", "replace"), short(err)


PEM_BLOCK = re.compile(r"-----BEGIN ([A-Z ]+)-----\n.*?\n-----END \1-----\n?", re.S)


def pem_blocks(text, kind):
    return [match.group(0) for match in PEM_BLOCK.finditer(text) if match.group(1) == kind]


def certificate_facts(pem):
    """{pem, subject, issuer, notBefore, notAfter, key: the public key's PEM, Key Usage, Extended
    Key Usage: the usages listed, each only when the certificate has the extension}, or None."""
    status, said, _ = openssl(["x509", "-noout", "-subject", "-issuer", "-nameopt", "RFC2253",
                               "-startdate", "-enddate", "-pubkey", "-ext",
                               "keyUsage,extendedKeyUsage"], pem.encode())
    keys = pem_blocks(said, "PUBLIC KEY")
    if status != 0 or not keys:
        return None
    facts = {"pem": pem, "key": keys[0]}
    lines = said.splitlines()
    for index, line in enumerate(lines):
        field = re.match(r"^(subject|issuer|notBefore|notAfter)=(.*)$", line)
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


def chain_of(signer, facts):
    """The signer and its issuers among facts, followed by issuer name up to a self-issued one
    (or to one whose issuer is not there), as Windows builds the chain from a signature's
    certificates. A certificate of the file that is in no such chain is not looked at."""
    chain = [signer]
    while chain[-1].get("issuer") != chain[-1].get("subject"):
        wanted_name = chain[-1].get("issuer")
        issuer = next((fact for fact in facts
                       if fact and fact.get("subject") == wanted_name and fact not in chain), None)
        if issuer is None:
            break
        chain.append(issuer)
    return chain


def check_chain(named, signer, facts):
    """Refuses, with what is wrong, a chain that Windows' chain check would refuse for signing a
    program at this moment: any certificate outside its validity dates, an extended key usage
    that lacks code signing (an issuer's may allow any usage instead), a signer whose key usage
    lacks digital signatures."""
    now = datetime.datetime.now(datetime.timezone.utc)
    for index, fact in enumerate(chain_of(signer, facts)):
        who = f"{named}: the certificate \"{fact.get('subject', '')}\""
        if index == 0:
            not_yet, expired = "by a certificate not yet valid", "by an expired certificate"
        else:
            role = "its issuer" + "'s issuer" * (index - 1)
            who += f" of the signer's chain ({role})"
            not_yet = "whose chain holds a certificate not yet valid"
            expired = "whose chain holds an expired certificate"
        if now < openssl_time(fact["notBefore"]):
            refuse(f"{who} is not valid before {fact['notBefore']}: Windows refuses a signature "
                   f"{not_yet}")
        if now > openssl_time(fact["notAfter"]):
            refuse(f"{who} expired on {fact['notAfter']}: Windows refuses a signature {expired}")
        # Without the extension a certificate is for every use; with it, only for those it lists.
        usages = fact.get("Extended Key Usage")
        allowed = ("Code Signing",) if index == 0 else ("Code Signing", "Any Extended Key Usage")
        if usages is not None and not any(usage in usages for usage in allowed):
            refuse(f"{who} is not for code signing (its extended key usage: {', '.join(usages)}): "
                   f"Windows refuses {'it' if index == 0 else 'every certificate under it'} for "
                   "programs")
    if "Key Usage" in signer and "Digital Signature" not in signer["Key Usage"]:
        refuse(f"{named}: the certificate \"{signer.get('subject', '')}\" may not make digital "
               f"signatures (its key usage: {', '.join(signer['Key Usage'])}): Windows refuses it "
               "for programs")


def password_file(options, work):
    """The password file's first line in a file of work's (a folder only this user can enter),
    mode 0600, or None: on a command line every user's `ps` would show it."""
    if not options.password_file:
        return None
    password = work / "password"
    if not password.exists():
        with os.fdopen(os.open(password, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as file:
            file.write(first_line(options.password_file))
    return password


def pkcs11_uri(uri):
    """{attribute: value} of a PKCS#11 URI's path ("pkcs11:token=T;object=O;id=%01"), the values
    percent-decoded as bytes."""
    path = uri[len("pkcs11:"):].split("?", 1)[0]
    attributes = {}
    for part in filter(None, path.split(";")):
        name, _, value = part.partition("=")
        attributes[name] = urllib.parse.unquote_to_bytes(value)
    return attributes


def token_certificate(options):
    """The PEM certificate that --cert names in the token, read with pkcs11-tool (no login: a
    certificate is public); a refusal when there is none."""
    attributes = pkcs11_uri(options.cert)
    command = ["pkcs11-tool", "--module", str(options.pkcs11_module), "--read-object", "--type",
               "cert"]
    for name, flag in (("token", "--token-label"), ("object", "--label")):
        if name in attributes:
            command += [flag, attributes[name].decode("utf-8", "replace")]
    if "id" in attributes:
        command += ["--id", attributes["id"].hex()]
    try:
        done = bounded(command)
    except FileNotFoundError:
        refuse("pkcs11-tool, which reads a certificate from a token, is not installed (the Debian "
               "package opensc)")
    if done is None:
        refuse(f"pkcs11-tool did not end within {OPENSSL_TIMEOUT_S} s reading --cert "
               f"{options.cert}")
    status, out, err = done
    if status != 0 or not out:
        refuse(f"--cert {options.cert}: the token has no such certificate "
               f"({short(err) or 'no reason given'})")
    status, said, why = openssl(["x509", "-inform", "DER"], out)
    if status != 0:
        refuse(f"--cert {options.cert}: the token's object is no certificate: {why}")
    return pem_blocks(said, "CERTIFICATE")


def said_engine_set(why):
    """Whether openssl found the pkcs11 engine (it says so first, among its reasons)."""
    return why.startswith(ENGINE_SET)


def engine_environment(options, work):
    """The environment in which openssl reaches the token: OpenSSL's pkcs11 engine, told in a
    configuration file of work's which PKCS#11 library to load."""
    config = work / "pkcs11-engine.cnf"
    config.write_text("openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11\n"
                      f"[pkcs11]\nengine_id = pkcs11\nMODULE_PATH = {options.pkcs11_module}\n")
    return dict(os.environ, OPENSSL_CONF=str(config))


def credentials(options, work):
    """What sign() needs: osslsigncode's credential arguments, once the certificate and key are
    what Windows would take for signing a program, or the folder of binaries signed elsewhere;
    else a refusal that says what is wrong. The password goes to openssl and osslsigncode in a
    file (password_file)."""
    if options.signed_binaries:
        return {"signed elsewhere": options.signed_binaries}
    password = password_file(options, work)
    passin = ["-passin", f"file:{password}" if password else "pass:"]  # none: fails, never asks
    password_note = ("with the password file's first line (Wrong password?)" if password else
                     "without a password (Wrong password? give --password-file)")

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
        # The key first: for a token, it shows that the engine and the module load.
        if options.pkcs11_module:
            # The key's public half, as the token gives it to the engine after the login.
            status, public, why = openssl(["pkey", "-engine", "pkcs11", "-inform", "ENGINE", "-in",
                                           options.key, "-pubout", *passin],
                                          environment=engine_environment(options, work))
            if status != 0 and not said_engine_set(why) and "engine" in why.lower():
                refuse(f"OpenSSL's pkcs11 engine is not there (the Debian package {ENGINE_PACKAGE}): "
                       f"{why}")
            why = why[len(ENGINE_SET):].lstrip("; ") if said_engine_set(why) else why
            if status != 0 and "Unable to load module" in why:
                refuse(f"--pkcs11-module {options.pkcs11_module}: OpenSSL's pkcs11 engine cannot "
                       f"load it as a PKCS#11 library: {why}")
            if status != 0 or not pem_blocks(public, "PUBLIC KEY"):
                pin_note = ("with the PIN file's first line (Wrong PIN?)" if password else
                            "without a PIN (Wrong PIN? give --password-file)")
                refuse(f"--key {options.key}: the token gives no such key {pin_note}: "
                       f"{why or 'no key'}")
        else:
            status, public, why = openssl(["pkey", "-in", str(options.key), "-pubout", *passin])
            if status != 0:
                refuse(f"--key {options.key}: cannot read the key {password_note}: {why}")
        if options.cert.startswith("pkcs11:"):
            certificates = token_certificate(options)
        else:
            certificates = pem_blocks(pathlib.Path(options.cert).read_text(encoding="latin-1"),
                                      "CERTIFICATE")
            if not certificates:  # one DER certificate, or none
                status, said, _ = openssl(["x509", "-in", str(options.cert)])
                certificates = pem_blocks(said, "CERTIFICATE") if status == 0 else []
        public = pem_blocks(public, "PUBLIC KEY")[0] if pem_blocks(public, "PUBLIC KEY") else public
        mismatch = f"--key {options.key} is not the key of the certificate in {named}"
    facts = [certificate_facts(pem) for pem in certificates]
    if not any(facts):
        refuse(f"{named}: no certificate in it")
    # The signer is the certificate of the key; any others are its chain.
    signer = next((fact for fact in facts if fact and fact["key"] == public), None)
    if signer is None:
        refuse(f"{mismatch}: Windows would find every signature by it broken")
    check_chain(named, signer, facts)

    if options.pkcs12:
        arguments = ["-pkcs12", str(options.pkcs12)]
    elif options.pkcs11_module:
        arguments = ["-pkcs11module", str(options.pkcs11_module), "-key", options.key]
        if options.cert.startswith("pkcs11:"):
            arguments += ["-pkcs11cert", options.cert]
        else:
            arguments += ["-certs", str(options.cert)]
    else:
        arguments = ["-certs", str(options.cert), "-key", str(options.key)]
    if password:
        arguments += ["-readpass", str(password)]
    if options.timestamp:
        check_timestamp_service(options.timestamp, work)
    return {"arguments": arguments}


def check_timestamp_service(url, work):
    """Refuses a time-stamping service that does not give a time stamp for a test digest within
    TIMESTAMP_TIMEOUT_S, from the request's start to the reply's end (osslsigncode would wait
    for it without end, or fail with a reason that does not name the service)."""
    data = work / "timestamp-test"
    data.write_bytes(b"Orvane's test of the time-stamping service\n")
    status, _, why = openssl(["ts", "-query", "-data", str(data), "-sha256", "-cert", "-out",
                              str(work / "timestamp-query")])
    if status != 0:
        refuse(f"openssl ts cannot make a time-stamp request: {why}")
    query = (work / "timestamp-query").read_bytes()
    answer = {}

    def exchange():
        request = urllib.request.Request(url, data=query, method="POST",
                                         headers={"Content-Type": "application/timestamp-query"})
        try:
            # Each step's own bound is longer than the whole's, which is the one that decides.
            with urllib.request.urlopen(request, timeout=TIMESTAMP_TIMEOUT_S + 10) as reply:
                answer["status"] = reply.status
                answer["body"] = reply.read(TIMESTAMP_REPLY_LIMIT + 1)
        except urllib.error.HTTPError as error:
            answer["refused"] = f"HTTP {error.code} ({error.reason})"
        except Exception as error:  # what the network did (or the URL is): said as it is
            answer["error"] = str(getattr(error, "reason", None) or error)

    # A thread of its own gives the whole exchange one bound (a socket's timeout bounds each
    # step alone); past it the thread is left to the process's end, which follows at once.
    worker = threading.Thread(target=exchange, daemon=True)
    worker.start()
    worker.join(TIMESTAMP_TIMEOUT_S)
    named = f"--timestamp {url}"
    if worker.is_alive():
        refuse(f"{named}: the time-stamping service did not answer within {TIMESTAMP_TIMEOUT_S} s")
    if "error" in answer:
        refuse(f"{named}: the time-stamping service cannot be reached: {answer['error']}")
    if "refused" in answer:
        refuse(f"{named}: the time-stamping service answered {answer['refused']}, no time stamp")
    if len(answer["body"]) > TIMESTAMP_REPLY_LIMIT:
        refuse(f"{named}: the time-stamping service answered more than {TIMESTAMP_REPLY_LIMIT} "
               "bytes, no time stamp")
    (work / "timestamp-reply").write_bytes(answer["body"])
    status, said, why = openssl(["ts", "-reply", "-in", str(work / "timestamp-reply"), "-text"])
    granted = re.search(r"^Status: (.*)$", said, re.M)
    if status != 0 or granted is None:
        refuse(f"{named}: the time-stamping service's answer is no time stamp (HTTP "
               f"{answer['status']}, {len(answer['body'])} bytes{': ' + why if why else ''})")
    if not granted.group(1).startswith("Granted"):
        refuse(f"{named}: the time-stamping service refused the request "
               f"({granted.group(1).strip()})")


def certificate_table(data):
    """(offset, size) of a PE image's certificate table (the security directory, whose address is
    a file offset), or a text saying why there is none to read."""
    headers = pe_image.read_headers(data)
    if isinstance(headers, str):
        return headers
    return headers.directory(data, 4)


def added_signature_problem(unsigned, signed):
    """None when signed is unsigned with one certificate table appended (after the zeros that
    align it to 8 bytes), the security directory and the PE checksum set, and nothing else."""
    before = pe_image.read_headers(unsigned)
    try:
        after = pe_image.read_headers(signed)
    except struct.error:  # headers that point past the file's end
        after = "is cut short inside its headers"
    if isinstance(after, str):
        return f"it {after}"
    if isinstance(before, str) or (before.optional, before.directories) != (after.optional,
                                                                            after.directories):
        return "its headers are not the build's"
    if certificate_table(unsigned) != (0, 0):
        return "the build's binary is signed already"
    table, size = certificate_table(signed)
    if table == 0 and size == 0:
        return "it has no signature"
    if table != (len(unsigned) + 7) // 8 * 8 or table + size != len(signed):
        return (f"its certificate table ({size} bytes at {table} of {len(signed)}) is not appended "
                f"to the build's {len(unsigned)} bytes")
    if size < 8:
        return "its certificate table is too short to hold a signature"
    length, revision, kind = struct.unpack_from("<IHH", signed, table)
    if (length + 7) // 8 * 8 != size or revision != 0x0200 or kind != 2:
        return "its certificate table is not one Authenticode signature"

    def masked(data):
        data = bytearray(data)
        checksum, security = after.optional + 64, after.directories + 4 * 8
        data[checksum:checksum + 4] = bytes(4)
        data[security:security + 8] = bytes(8)
        return bytes(data)

    original, given = masked(unsigned + bytes(table - len(unsigned))), masked(signed[:table])
    if original != given:
        first = next(index for index in range(len(original)) if original[index] != given[index])
        return f"it differs from the build's binary at byte {first}, outside its signature"
    return None


def signature_certificates(signed, work):
    """The PEM certificates an Authenticode signature carries (its PKCS#7 certificate set)."""
    table, size = certificate_table(signed)
    length = struct.unpack_from("<I", signed, table)[0]
    (work / "signature.der").write_bytes(signed[table + 8:table + length])
    status, said, why = openssl(["pkcs7", "-inform", "DER", "-in", str(work / "signature.der"),
                                 "-print_certs"])
    return pem_blocks(said, "CERTIFICATE") if status == 0 else []


def take_signed(name, unsigned, options, work):
    """The binary signed elsewhere for entry `name`, once it is this build's with a signature
    that verifies (its digest over these bytes, by its signer's key) and a chain that Windows
    would take; else a refusal that names the file."""
    path = options.signed_binaries / name
    if not path.is_file():
        refuse(f"--signed-binaries {options.signed_binaries}: {name} is missing (the folder holds "
               "the four binaries as the zip does, in x86/ and x64/)")
    signed = path.read_bytes()
    problem = added_signature_problem(unsigned, signed)
    if problem:
        refuse(f"{path} is not this build's {name} with a signature added: {problem}")
    certificates = signature_certificates(signed, work)
    if not certificates:
        refuse(f"{path}: its signature carries no certificate")
    roots = pem_blocks(options.ca_file.read_text(encoding="latin-1"), "CERTIFICATE") \
        if options.ca_file else []
    facts = [certificate_facts(pem) for pem in certificates + roots]
    # The signer is the certificate that issued none of the others; its chain is judged first.
    def issued_another(fact):
        return any(other and other is not fact and other.get("issuer") == fact.get("subject")
                   for other in facts)

    signer = next((fact for fact in facts if fact and not issued_another(fact)), None)
    check_chain(str(path), signer or next(fact for fact in facts if fact), facts)
    # The trust anchors for the signature's own check: the signature's certificates, --ca-file's
    # and the system's, since the chain is judged by check_chain, not by whose root it is.
    anchors = work / "anchors.pem"
    system = pathlib.Path("/etc/ssl/certs/ca-certificates.crt")
    anchors.write_text("".join(certificates + roots) +
                       (system.read_text() if system.is_file() else ""))
    try:
        done = bounded(["osslsigncode", "verify", "-CAfile", str(anchors), "-in", str(path)],
                       timeout=SIGN_TIMEOUT_S)
    except FileNotFoundError:
        refuse("osslsigncode is not installed (the Debian package osslsigncode)")
    if done is None:
        refuse(f"osslsigncode verify {path} did not end within {SIGN_TIMEOUT_S} s")
    said = done[1].decode("utf-8", "replace") + done[2].decode("utf-8", "replace")
    digests = dict(re.findall(r"^(Current|Calculated) message digest\s*:\s*([0-9A-F]+)", said,
                              re.M))
    if len(digests) != 2 or digests["Current"] != digests["Calculated"]:
        refuse(f"{path}: its signature's digest is not these bytes' (changed after signing?)")
    if "unable to get local issuer certificate" in said:
        refuse(f"{path}: its signature's chain reaches no root that the signature, the system's "
               "bundle or --ca-file holds (give your CA's root with --ca-file FILE)")
    if done[0] != 0 or "Signature verification: ok" not in said:
        reasons = [line.strip() for line in said.splitlines()
                   if not OPENSSL_ERROR.match(line) and line.strip() != "Failed"
                   and ("error" in line.lower() or "failed" in line.lower())]
        refuse(f"{path}: its signature does not verify: {'; '.join(reasons) or 'no reason given'}")
    if "Message digest algorithm  : SHA256" not in said:
        refuse(f"{path}: its signature's digest is not SHA-256 (signtool: /fd sha256)")
    return signed


def sign(entries, credentials, options, version, work):
    """entries with each binary replaced by its signed copy; exits with osslsigncode's reason
    when one cannot be signed, or with why a binary signed elsewhere is not taken."""
    product = ["-n", f"Orvane {version}"] + (["-i", options.url] if options.url else [])
    timestamp = ["-ts", options.timestamp] if options.timestamp else []
    signed = dict(entries)
    for name in sorted(entries):
        if not name.endswith(SIGNED_KINDS):
            continue
        if "signed elsewhere" in credentials:
            signed[name] = take_signed(name, entries[name], options, work)
            continue
        unsigned = work / "unsigned"
        out = work / "signed"
        unsigned.write_bytes(entries[name])
        out.unlink(missing_ok=True)
        try:
            # A session of its own: without a terminal, OpenSSL cannot fall back to asking for
            # the pass phrase there when the file's is wrong.
            done = bounded(["osslsigncode", "sign", *credentials["arguments"], "-h", "sha256",
                            *product, *timestamp, "-in", str(unsigned), "-out", str(out)],
                           timeout=SIGN_TIMEOUT_S)
        except FileNotFoundError:
            refuse("osslsigncode is not installed (the Debian package osslsigncode)")
        if done is None:
            refuse(f"signing {name} did not end within {SIGN_TIMEOUT_S} s"
                   f"{' (the time-stamping service?)' if options.timestamp else ''}")
        if done[0] != 0 or not out.is_file():
            said = (done[1] + done[2]).decode("utf-8", "replace").splitlines()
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
    parser.add_argument("--cert")  # a file, or with --pkcs11-module a pkcs11: URI
    parser.add_argument("--key")
    parser.add_argument("--pkcs11-module", type=pathlib.Path)
    parser.add_argument("--password-file", type=pathlib.Path)
    parser.add_argument("--timestamp")
    parser.add_argument("--url")
    parser.add_argument("--signed-binaries", type=pathlib.Path)
    parser.add_argument("--ca-file", type=pathlib.Path)


def wanted(options):
    """Whether the options ask for a signed zip."""
    return bool(options.pkcs12 or options.cert or options.key or options.signed_binaries)
