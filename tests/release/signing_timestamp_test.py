#!/usr/bin/env python3
"""signing_timestamp_test.py SOURCE WIN32_BUILD WIN64_BUILD WORK: signing with --timestamp, against a
time-stamping authority of the test's own on the loopback address (openssl ts behind Python's
http.server on 127.0.0.1, an ephemeral port, its own root and TSA certificate whose extended key
usage is timeStamping alone, critical), without the network.

Time-stamped, each of the signed zip's four binaries verifies with its time stamp; verified at a
moment ten days after the signer's certificate has expired (osslsigncode verify -time), the
time-stamped signature still holds and an untime-stamped one of the same binary does not. A service
that does not answer, answers garbage or an HTTP error, or is not there at all is refused with a
line that names it, and leaves no signed zip, not even an earlier run's.

Bounded: the server's every connection has a timeout, the server shuts itself down after
SERVER_LIFETIME_S whatever happens, and every client here runs under a timeout.
"""
import datetime
import http.server
import os
import pathlib
import socket
import subprocess
import sys
import threading
import zipfile

import signing_test as fixture
from signing_test import check, counts, run

SERVER_LIFETIME_S = 900  # the test's own bound (CMake's TIMEOUT) and no more
SILENT_HOLD_S = 150  # a silent answer outlives the client's 60 s, then gives up by itself
TSA_CONFIG = """\
[req]
distinguished_name = name
prompt = no
[name]
CN = unused
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[tsa_certificate]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tsa]
default_tsa = authority
[authority]
serial = tsa-serial
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55555.1.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def make_authority(folder):
    """The time-stamping authority's root (ten years) and its TSA certificate."""
    folder.mkdir(parents=True)
    (folder / "tsa.cnf").write_text(TSA_CONFIG)
    (folder / "tsa-serial").write_text("01\n")
    fixture.openssl(folder, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "root.key",
                    "-out", "root.pem", "-days", "3650", "-subj", "/CN=Orvane throwaway TSA root",
                    "-config", "tsa.cnf", "-extensions", "root")
    fixture.openssl(folder, "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "tsa.key",
                    "-out", "tsa.csr", "-subj", "/CN=Orvane throwaway TSA", "-config", "tsa.cnf")
    fixture.openssl(folder, "x509", "-req", "-in", "tsa.csr", "-CA", "root.pem", "-CAkey", "root.key",
                    "-CAcreateserial", "-out", "tsa.pem", "-days", "3650", "-extfile", "tsa.cnf",
                    "-extensions", "tsa_certificate")


def serve(folder):
    """A server on 127.0.0.1 and an ephemeral port: /granted answers each request with openssl
    ts's time stamp, /silent reads it and never answers, /garbage answers bytes that are no time
    stamp, /refused answers 404. Returns the server and the port."""
    lock = threading.Lock()  # openssl ts -reply takes the serial file in turn

    class Handler(http.server.BaseHTTPRequestHandler):
        timeout = 30  # every read and write of a connection

        def log_message(self, *arguments):
            pass

        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if self.path == "/silent":
                # Hold the connection until the client gives up (or the hold ends).
                self.connection.settimeout(SILENT_HOLD_S)
                try:
                    self.connection.recv(1)
                except OSError:
                    pass
                self.close_connection = True
                return
            if self.path == "/refused":
                self.send_error(404)
                return
            if self.path == "/garbage":
                body = b"<html>no time stamp here</html>\n" * 8
            else:
                with lock:
                    (folder / "query.der").write_bytes(query)
                    done = subprocess.run(
                        ["openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile", "query.der",
                         "-inkey", "tsa.key", "-signer", "tsa.pem", "-chain", "root.pem"],
                        cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL, timeout=60)
                body = done.stdout
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    stop = threading.Timer(SERVER_LIFETIME_S, server.shutdown)
    stop.daemon = True
    stop.start()
    return server, server.server_address[1]


def unused_port():
    """A loopback port where nothing listens."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def end_of(certificate):
    """The moment a PEM certificate expires."""
    status, said = run(["openssl", "x509", "-noout", "-enddate", "-in", str(certificate)])
    text = said.strip().split("=", 1)[1].replace(" GMT", "")
    return datetime.datetime.strptime(text, "%b %d %H:%M:%S %Y").replace(tzinfo=datetime.timezone.utc)


def main(arguments):
    source, win32, win64, work, c, version = fixture.start(arguments, __doc__)
    make_authority(work / "tsa")
    server, port = serve(work / "tsa")
    signed_name = f"orvane-{version}-windows-signed.zip"
    credentials = ["--pkcs12", str(c / "signer.p12"), "--password-file", str(c / "password")]

    # The loopback service is reached directly, whatever proxy the environment names.
    environment = dict(os.environ, no_proxy="127.0.0.1", NO_PROXY="127.0.0.1")

    def package(out, *options):
        return [sys.executable, str(source / "packaging" / "package.py"), str(source), str(win32),
                str(win64), str(out), *credentials, *options]

    # Time-stamped and not, one after the other.
    results = {}
    for kind, options in (("time-stamped", ["--timestamp", f"http://127.0.0.1:{port}/granted"]),
                          ("untime-stamped", [])):
        out = work / kind
        status, output = run(package(out, *options), env=environment)
        check(f"{kind}: package.py signs", None if status == 0 else f"exit {status}:\n{output}")
        if status == 0:
            with zipfile.ZipFile(out / signed_name) as archive:
                archive.extractall(out / "unpacked")
            results[kind] = out / "unpacked"

    later = end_of(c / "signer.pem") + datetime.timedelta(days=10)
    verify = ["osslsigncode", "verify", "-CAfile", str(c / "authority.pem"), "-TSA-CAfile",
              str(work / "tsa" / "root.pem")]
    if "time-stamped" in results:
        for name in fixture.BINARIES:
            binary = results["time-stamped"] / name
            for moment in (None, later):
                at = ["-time", str(int(moment.timestamp()))] if moment else []
                status, said = run([*verify, *at, "-in", str(binary)])
                wanted = ("Timestamp Server Signature verification: ok", "Signature verification: ok")
                missing = [line for line in wanted if line not in said]
                when = f"at {moment:%Y-%m-%d}, ten days after the signer's end" if moment else "now"
                check(f"time-stamped: {name} verifies with its time stamp {when}",
                      None if status == 0 and not missing else f"exit {status}, lacking {missing}:\n{said}")
    if "untime-stamped" in results:
        binary = results["untime-stamped"] / "x64/Orvane.dll"
        status, said = run([*verify, "-in", str(binary)])
        check("untime-stamped: x64/Orvane.dll verifies now", None if status == 0 else said)
        status, said = run([*verify, "-time", str(int(later.timestamp())), "-in", str(binary)])
        check(f"untime-stamped: x64/Orvane.dll does not verify at {later:%Y-%m-%d}",
              None if status != 0 and "Signature verification: ok" not in said else said)

    # The refusals, side by side (the silent one waits out the client's 60 s).
    refused = (
        ("a service that does not answer", f"http://127.0.0.1:{port}/silent",
         "the time-stamping service did not answer within 60 s; no signed zip made"),
        ("a service that answers garbage", f"http://127.0.0.1:{port}/garbage",
         "the time-stamping service's answer is no time stamp (HTTP 200, 256 bytes"),
        ("a service that answers an HTTP error", f"http://127.0.0.1:{port}/refused",
         "the time-stamping service answered HTTP 404 (Not Found), no time stamp; no signed zip made"),
        ("no service at all", f"http://127.0.0.1:{unused_port()}/",
         "the time-stamping service cannot be reached: [Errno 111] Connection refused; no signed zip made"),
    )
    running = []
    for case, url, reason in refused:
        out = work / case.replace(" ", "-")
        out.mkdir()
        (out / signed_name).write_bytes(b"an earlier run's")
        child = subprocess.Popen(package(out, "--timestamp", url), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment)
        running.append((case, url, reason, out, child))
    for case, url, reason, out, child in running:
        try:
            output, _ = child.communicate(timeout=240)
            status, output = child.returncode, output.decode("utf-8", "replace")
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            status, output = "timeout", "(no end within 240 s)"
        line = f"package.py: --timestamp {url}: {reason}"
        problems = [problem for problem, bad in (
            (f"exit {status}", status in (0, "timeout")),
            (f"no {line!r} in what it said", line not in output),
            ("a traceback", "Traceback" in output),
            (f"{signed_name} is there", (out / signed_name).exists())) if bad]
        check(f"{case}: refused with a line that names it, no signed zip",
              None if not problems else "; ".join(problems) + f":\n{output}")

    server.shutdown()
    print(f"{counts['passed']} passed, {counts['failed']} failed")
    if counts["failed"] == 0:
        fixture.remove(work)
    sys.exit(0 if counts["failed"] == 0 else 1)


if __name__ == "__main__":
    main(sys.argv[1:])
