"""Test certificates made with the openssl command: a CA, a server
certificate it signs for the given host names, and a second CA that signed
nothing (for a client that must refuse the server). Nothing here is ever
committed: every run makes its own keys in a directory of the caller."""

import os
import subprocess

OPENSSL = "openssl"
DAYS = "2"


def _run(arguments, directory):
    result = subprocess.run([OPENSSL] + arguments, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            timeout=60, check=False)
    if result.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (arguments[0], result.stderr.decode(errors="replace")))


def _self_signed_ca(directory, name, common_name):
    _run(["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
          name + ".key", "-out", name + ".pem", "-days", DAYS, "-subj", "/CN=" + common_name, "-addext",
          "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"], directory)


def _alt_name(host):
    parts = host.split(".")
    if all(p.isdigit() for p in parts) and len(parts) == 4 or ":" in host:
        return "IP:" + host
    return "DNS:" + host


def make(directory, hosts=("localhost",)):
    """Writes ca.pem, server.pem, server.key and other-ca.pem into directory
    (made when absent) and returns their paths by those names."""
    os.makedirs(directory, exist_ok=True)
    _self_signed_ca(directory, "ca", "fake-cloud test CA")
    _self_signed_ca(directory, "other-ca", "fake-cloud unrelated CA")
    _run(["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
          "-out", "server.csr", "-subj", "/CN=" + hosts[0]], directory)
    with open(os.path.join(directory, "server.ext"), "w", encoding="ascii") as ext:
        ext.write("basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectAltName=%s\n" % ",".join(_alt_name(h) for h in hosts))
    _run(["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
          "server.pem", "-days", DAYS, "-extfile", "server.ext"], directory)
    return {name: os.path.join(directory, name) for name in ("ca.pem", "server.pem", "server.key", "other-ca.pem")}
