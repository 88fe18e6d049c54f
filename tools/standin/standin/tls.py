"""Test certificates for the content network's https listeners, made at run
time with the openssl command into a directory the caller names, and the
TLS contexts built from them. Nothing here is secret: the keys are made
fresh for a test run and live in its scratch directory."""

import fcntl
import os
import ssl
import subprocess
import tempfile

# Every name and address a client may use for this machine's loopback.
LOOPBACK_NAMES = ("IP:127.0.0.1", "IP:::1", "DNS:localhost", "DNS:ip6-localhost")
WRONG_HOST_NAME = "wrong-host.invalid"

# The files of a certificate directory, each a PEM file.
CA = "ca"                    # the test CA (ca.pem is what a client trusts)
SERVER = "server"            # signed by the CA, for LOOPBACK_NAMES
WRONG_HOST = "wrong-host"    # signed by the CA, for WRONG_HOST_NAME only
SELF_SIGNED = "self-signed"  # for LOOPBACK_NAMES, signed by itself

_CONFIG = """[req]
distinguished_name = dn
prompt = no
[dn]
CN = %s
[ext]
%s
"""
_CA_EXTENSIONS = ("basicConstraints = critical, CA:TRUE\n"
                  "keyUsage = critical, keyCertSign, cRLSign\n"
                  "subjectKeyIdentifier = hash\n")
_LEAF_EXTENSIONS = ("basicConstraints = critical, CA:FALSE\n"
                    "keyUsage = critical, digitalSignature\n"
                    "extendedKeyUsage = serverAuth\n"
                    "subjectKeyIdentifier = hash\n"
                    "subjectAltName = %s\n")
# Signings of one certificate before a short signature is kept (see
# full_signature): one in 128 is short, so 20 tries all fail almost never.
_SIGNING_TRIES = 20


def full_signature(path, openssl="openssl"):
    """Whether the ECDSA signature of the certificate at path has both its
    numbers at the curve's full 32 bytes. About one signature in 128 has a
    shorter one; that is valid, but Wine's certificate chain engine rejects
    it as a bad signature, so the certificates made here (and by the TLS
    channel tests' make_extra_certs.sh) are signed again until it has none."""
    def parse(*extra):
        r = subprocess.run([openssl, "asn1parse", "-in", path, *extra],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if r.returncode != 0:
            raise OSError("openssl asn1parse failed: %s" % r.stderr.strip())
        return r.stdout.splitlines()
    signature = [line.split(":")[0].strip() for line in parse() if "BIT STRING" in line][-1]
    numbers = [line.rsplit(":", 1)[1] for line in parse("-strparse", signature) if "INTEGER" in line]
    return len(numbers) == 2 and all(len(n) == 64 for n in numbers)


class CertificateDir:
    """The certificate directory. Files already there are used as they
    are (a test suite may bring its own); missing ones are made."""

    def __init__(self, directory, openssl="openssl"):
        self.dir = os.path.abspath(directory)
        self.openssl = openssl
        os.makedirs(self.dir, exist_ok=True)
        # Stand-ins started side by side on one directory make the files
        # once, not each a CA of its own.
        lock = os.open(os.path.join(self.dir, ".lock"), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self._ensure()
        finally:
            os.close(lock)

    def cert(self, name):
        return os.path.join(self.dir, name + ".pem")

    def key(self, name):
        return os.path.join(self.dir, name + ".key")

    @property
    def ca_file(self):
        return self.cert(CA)

    def _have(self, name):
        return os.path.isfile(self.cert(name)) and os.path.isfile(self.key(name))

    def _ensure(self):
        loopback = ", ".join(LOOPBACK_NAMES)
        if not self._have(CA):
            self._self_signed(CA, "lmvod stand-in test CA", _CA_EXTENSIONS)
        if not self._have(SERVER):
            self._signed(SERVER, "localhost", loopback)
        if not self._have(WRONG_HOST):
            self._signed(WRONG_HOST, WRONG_HOST_NAME, "DNS:" + WRONG_HOST_NAME)
        if not self._have(SELF_SIGNED):
            self._self_signed(SELF_SIGNED, "localhost", _LEAF_EXTENSIONS % loopback)

    def _run(self, args, config):
        with tempfile.TemporaryDirectory(dir=self.dir) as tmp:
            config_path = os.path.join(tmp, "openssl.cnf")
            with open(config_path, "w") as f:
                f.write(config)
            r = subprocess.run([self.openssl] + args
                               + ["-config" if args[0] == "req" else "-extfile", config_path],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               cwd=tmp)
        if r.returncode != 0:
            raise OSError("openssl %s failed: %s" % (args[0], r.stderr.strip()))

    def _new_key_args(self, name):
        return ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", self.key(name) + ".tmp"]

    def _publish(self, name):
        os.replace(self.key(name) + ".tmp", self.key(name))
        os.replace(self.cert(name) + ".tmp", self.cert(name))

    def _self_signed(self, name, common_name, extensions):
        for _ in range(_SIGNING_TRIES):
            self._run(["req", "-x509", *self._new_key_args(name), "-days", "30",
                       "-extensions", "ext", "-out", self.cert(name) + ".tmp"],
                      _CONFIG % (common_name, extensions))
            if full_signature(self.cert(name) + ".tmp", self.openssl):
                break
        self._publish(name)

    def _signed(self, name, common_name, alt_names):
        csr = self.cert(name) + ".csr"
        config = _CONFIG % (common_name, _LEAF_EXTENSIONS % alt_names
                            + "authorityKeyIdentifier = keyid:always\n")
        try:
            self._run(["req", "-new", *self._new_key_args(name), "-out", csr], config)
            for _ in range(_SIGNING_TRIES):
                self._run(["x509", "-req", "-in", csr, "-CA", self.ca_file, "-CAkey", self.key(CA),
                           "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "30",
                           "-extensions", "ext", "-out", self.cert(name) + ".tmp"], config)
                if full_signature(self.cert(name) + ".tmp", self.openssl):
                    break
        finally:
            if os.path.exists(csr):
                os.unlink(csr)
        self._publish(name)

    def server_context(self, name):
        """What an https listener presents: the named certificate."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert(name), self.key(name))
        return ctx

    def client_context(self):
        """What the accelerator trusts when it fetches over https: the test
        CA, with the host name checked."""
        ctx = ssl.create_default_context(cafile=self.ca_file)
        ctx.check_hostname = True
        return ctx
