#!/usr/bin/env python3
"""signing_pkcs11_test.py SOURCE WIN32_BUILD WIN64_BUILD WORK: signing with a key that no file holds,
in a SoftHSM2 token of the test's own (its token folder and configuration in WORK), reached through
OpenSSL's pkcs11 engine as package.py --pkcs11-module reaches a hardware token or an HSM.

The token holds the signer's key (imported from a PKCS#8 file, deleted at once), the signer's
certificate, and an expired certificate of the same key. Signed with the certificate and key as the
token names them, and with the key in the token and the certificate chain in a PEM file, each of
the four binaries verifies against the throwaway authority and names the signer; the PIN is on no
command line and in no output. Refused with a clear line and no signed zip (not even an earlier
run's): a wrong PIN, a key the token does not have, a certificate it does not have, a certificate
of the token that has expired, a key URI without --pkcs11-module, a module that is no PKCS#11
library, and OpenSSL without its pkcs11 engine.
"""
import os
import pathlib
import re
import shutil
import stat
import sys
import zipfile

import signing_test as fixture
from signing_test import check, counts, run

MODULE = pathlib.Path("/usr/lib/softhsm/libsofthsm2.so")  # Debian's softhsm2
PIN = "52719043"  # distinctive, to be looked for in outputs and command lines
TOKEN = "orvane-test"
CERTIFICATE = f"pkcs11:token={TOKEN};object=signer;type=cert"
KEY = f"pkcs11:token={TOKEN};object=signer;type=private"


def main(arguments):
    source, win32, win64, work, c, version = fixture.start(arguments, __doc__)
    if not MODULE.is_file():
        sys.exit(f"FAILED: {MODULE} is missing (the Debian package softhsm2)\n0 passed, 1 failed")

    # The token: SoftHSM2 told by its configuration file where its tokens live.
    tokens = work / "tokens"
    tokens.mkdir()
    (work / "softhsm2.conf").write_text(f"directories.tokendir = {tokens}\nobjectstore.backend = file\n"
                                        "log.level = ERROR\n")
    environment = dict(os.environ, SOFTHSM2_CONF=str(work / "softhsm2.conf"))
    (work / "pin").write_text(PIN + "\n")
    (work / "wrong-pin").write_text("00000000\n")

    def tool(*command):
        status, said = run(list(command), env=environment, timeout=120)
        if status != 0:
            sys.exit(f"FAILED: {' '.join(command)}:\n{said}\n0 passed, 1 failed")

    tool("softhsm2-util", "--init-token", "--free", "--label", TOKEN, "--so-pin", "12345678", "--pin", PIN)
    fixture.openssl(c, "pkcs8", "-topk8", "-nocrypt", "-in", "signer.key", "-passin", "file:password",
                    "-out", "signer.p8")
    tool("softhsm2-util", "--import", str(c / "signer.p8"), "--token", TOKEN, "--label", "signer",
         "--id", "01", "--pin", PIN)
    (c / "signer.p8").unlink()
    for name, number in (("signer", "01"), ("expired", "02")):
        fixture.openssl(c, "x509", "-in", f"{name}.pem", "-outform", "DER", "-out", f"{name}.der")
        tool("pkcs11-tool", "--module", str(MODULE), "--token-label", TOKEN, "--login", "--pin", PIN,
             "--write-object", str(c / f"{name}.der"), "--type", "cert", "--id", number, "--label", name)
    # The signer's certificate and the authority's, as a PEM chain file beside the token's key.
    (c / "chain.pem").write_text((c / "signer.pem").read_text() + (c / "authority.pem").read_text())

    # openssl, pkcs11-tool and osslsigncode through shims that record their command lines.
    shims = work / "shims"
    shims.mkdir()
    for program in ("osslsigncode", "openssl", "pkcs11-tool"):
        shim = shims / program
        shim.write_text(f'#!/bin/sh\nprintf "%s\\n" "{program} $*" >>"{work}/command-lines"\n'
                        f'exec "{shutil.which(program)}" "$@"\n')
        shim.chmod(shim.stat().st_mode | stat.S_IXUSR)
    environment["PATH"] = f"{shims}:{os.environ['PATH']}"
    signed_name = f"orvane-{version}-windows-signed.zip"

    def package(out, *options, changes=None):
        return run([sys.executable, str(source / "packaging" / "package.py"), str(source), str(win32),
                    str(win64), str(out), *map(str, options)], env=dict(environment, **(changes or {})))

    outputs = []
    forms = (
        ("the token's certificate and key", ["--cert", CERTIFICATE]),
        ("the token's key and a PEM chain file", ["--cert", c / "chain.pem"]),
    )
    for form, certificate in forms:
        out = work / re.sub(r"[^A-Za-z0-9]+", "-", form)
        status, output = package(out, "--pkcs11-module", MODULE, *certificate, "--key", KEY,
                                 "--password-file", work / "pin")
        outputs.append(output)
        check(f"{form}: package.py signs", None if status == 0 else f"exit {status}:\n{output}")
        if status != 0:
            continue
        unpacked = out / "unpacked"
        with zipfile.ZipFile(out / signed_name) as archive:
            archive.extractall(unpacked)
        for name in fixture.BINARIES:
            status, said = fixture.verify(unpacked / name, c / "authority.pem")
            wanted = ("Signature verification: ok", f"Subject: /CN={fixture.SIGNER}",
                      "Message digest algorithm  : SHA256")
            missing = [line for line in wanted if line not in said]
            check(f"{form}: {name} verifies against the authority, signed by {fixture.SIGNER}",
                  None if status == 0 and not missing else f"exit {status}, lacking {missing}:\n{said}")

    module = ["--pkcs11-module", MODULE]
    refusals = (
        ("a wrong PIN", [*module, "--cert", CERTIFICATE, "--key", KEY, "--password-file", work / "wrong-pin"],
         f"package.py: --key {KEY}: the token gives no such key with the PIN file's first line (Wrong PIN?)"),
        ("a key the token does not have",
         [*module, "--cert", CERTIFICATE, "--key", f"pkcs11:token={TOKEN};object=nothing;type=private",
          "--password-file", work / "pin"],
         f"package.py: --key pkcs11:token={TOKEN};object=nothing;type=private: the token gives no such key"),
        ("a certificate the token does not have",
         [*module, "--cert", f"pkcs11:token={TOKEN};object=nothing;type=cert", "--key", KEY,
          "--password-file", work / "pin"],
         f"package.py: --cert pkcs11:token={TOKEN};object=nothing;type=cert: the token has no such certificate"),
        ("the token's expired certificate",
         [*module, "--cert", f"pkcs11:token={TOKEN};object=expired;type=cert", "--key", KEY,
          "--password-file", work / "pin"],
         f'package.py: --cert pkcs11:token={TOKEN};object=expired;type=cert: the certificate '
         f'"CN={fixture.SIGNER}" expired on Jan  1 00:00:00 2020 GMT: Windows refuses a signature by an '
         "expired certificate; no signed zip made"),
        ("a token's key without --pkcs11-module", ["--cert", c / "chain.pem", "--key", KEY],
         f"package.py: --key {KEY} is in a token: give its PKCS#11 library with --pkcs11-module; "
         "no signed zip made"),
        ("a module that is no PKCS#11 library",
         ["--pkcs11-module", c / "password", "--cert", CERTIFICATE, "--key", KEY, "--password-file",
          work / "pin"],
         f"package.py: --pkcs11-module {c / 'password'}: OpenSSL's pkcs11 engine cannot load it as a "
         "PKCS#11 library"),
        # OpenSSL looks for its engines where OPENSSL_ENGINES says: an empty folder, no engine.
        ("no pkcs11 engine installed",
         [*module, "--cert", CERTIFICATE, "--key", KEY, "--password-file", work / "pin"],
         "package.py: OpenSSL's pkcs11 engine is not there (the Debian package "
         "libengine-pkcs11-openssl)", {"OPENSSL_ENGINES": str(work / "no-engines")}),
    )
    (work / "no-engines").mkdir()
    for case, options, line, *changes in refusals:
        out = work / "refused"
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()
        (out / signed_name).write_bytes(b"an earlier run's")
        status, output = package(out, *options, changes=changes[0] if changes else None)
        outputs.append(output)
        problems = [problem for problem, bad in (
            (f"exit {status}", status in (0, "timeout")),
            (f"no {line!r} in what it said", line not in output),
            ("a traceback", "Traceback" in output),
            (f"a signed zip is there", any(out.glob(f"{signed_name}*")))) if bad]
        check(f"{case}: refused with a clear line, no signed zip",
              None if not problems else "; ".join(problems) + f":\n{output}")

    lines = (work / "command-lines").read_text() if (work / "command-lines").exists() else ""
    shown = [text for text in outputs + [lines] if PIN in text]
    check("the PIN is on no command line and in no output",
          None if lines and not shown else f"it is in:\n{shown[0] if shown else '(no command lines)'}")

    print(f"{counts['passed']} passed, {counts['failed']} failed")
    if counts["failed"] == 0:
        shutil.rmtree(work)
    sys.exit(0 if counts["failed"] == 0 else 1)


if __name__ == "__main__":
    main(sys.argv[1:])
