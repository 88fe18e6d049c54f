"""Tests of the stand-in's content network over https and IPv6 loopback,
its redirect route, the accelerator's fetches across them, the latency
fault and the body bytes in the request record.

The certificates are checked with Python's own TLS client (name checks
and chain against the test CA), the redirects with the standard URL
resolution, so the stand-in's code is not its own judge."""

import json
import os
import random
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

from test_standin import (SCRIPT, SECRET, StandInFixture, fetch, make_key, make_segment,
                          ruvo_request, url_encode_keep_marks)

import lmvod_standin as standin

BIG = 16 << 20   # a file larger than the socket buffers between two loopback ends
TLS_DIR = None   # one certificate folder for the stand-ins of this module


def setUpModule():
    global TLS_DIR
    TLS_DIR = tempfile.mkdtemp(prefix="standin-tls-")


def tearDownModule():
    shutil.rmtree(TLS_DIR, ignore_errors=True)


def get(path, host_header="x"):
    return ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
            % (path, host_header)).encode("latin-1")


class NetworkFixture(StandInFixture):
    """A small title and a plain file (and with_big, a large one), served by
    a stand-in with ::1 listeners and https (certificates made in a scratch
    folder)."""

    with_big = False

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="standin-net-")
        rng = random.Random(20)
        titles = os.path.join(cls.tmp, "titles")
        os.makedirs(os.path.join(titles, "alpha", "segments"))
        cls.segments = [make_segment(rng, 200, 30000)]
        with open(os.path.join(titles, "alpha", "segments", "0.mp4"), "wb") as f:
            f.write(cls.segments[0][0])
        cls.source = rng.randbytes(200000)
        with open(os.path.join(titles, "alpha", "source.mp4"), "wb") as f:
            f.write(cls.source)
        if cls.with_big:
            with open(os.path.join(titles, "big.bin"), "wb") as f:
                f.write(os.urandom(BIG))
        cls.tls_dir = TLS_DIR
        cls.peer_name = "MeshKeeper_net%d" % os.getpid()
        cls.s = standin.StandIn(titles, SECRET, peer_name=cls.peer_name, ipv6=True,
                                tls_dir=cls.tls_dir, allow_upstream=["127.0.0.1:80"]).start()
        cls.ports = cls.s.ports()
        cls.play = cls.control("GET", "/play/alpha")
        cls.trust = ssl.create_default_context(cafile=os.path.join(cls.tls_dir, "ca.pem"))

    def last(self, server="cdn", ready=lambda entry: entry["done"]):
        """The newest record entry of a server once it is ready (by default
        once its answer is done)."""
        deadline = time.monotonic() + 5
        while True:
            entries = self.requests(server)
            if entries and ready(entries[-1]) or time.monotonic() > deadline:
                return entries[-1] if entries else None
            time.sleep(0.02)

    def download(self, link, start=0, **kw):
        port = self.s.ruvo_port
        return fetch("127.0.0.1", port, ruvo_request("download", port, url_encode_keep_marks(link),
                                                     start=start), **kw)


class TlsAndIpv6Test(NetworkFixture):
    def test_ports_file_names_every_listener(self):
        for name in ("cdn", "cdn6", "cdn_https", "cdn6_https", "cdn_https_wrong_host",
                     "cdn_https_self_signed"):
            self.assertIsInstance(self.ports[name], int, name)
        self.assertEqual(self.ports["tls_ca_file"], os.path.join(self.tls_dir, "ca.pem"))

    def test_certificates_as_a_client_sees_them(self):
        p = self.ports
        rng = "Range: bytes=100-\r\n"
        raw = get("/alpha/source.mp4").replace(b"\r\n\r\n", ("\r\n" + rng + "\r\n").encode())
        cases = [
            # listener, address, name the client checks, the failure it must see
            ("cdn_https", "127.0.0.1", "127.0.0.1", None),
            ("cdn_https", "127.0.0.1", "localhost", None),
            ("cdn6_https", "::1", "::1", None),
            ("cdn6_https", "::1", "ip6-localhost", None),
            ("cdn_https", "127.0.0.1", "example.com", "match"),
            ("cdn_https_wrong_host", "127.0.0.1", "127.0.0.1", "match"),
            ("cdn_https_wrong_host", "127.0.0.1", "localhost", "match"),
            ("cdn_https_self_signed", "127.0.0.1", "127.0.0.1", "self.signed"),
        ]
        for name, address, checked, failure in cases:
            with self.subTest(listener=name, name=checked):
                self.control("POST", "/requests/reset")
                if failure is None:
                    r = fetch(address, p[name], raw, self.trust, checked)
                    self.assertEqual(r.status, 206)
                    self.assertEqual(r.body, self.source[100:])
                    entry = self.last()
                    self.assertTrue(entry["tls"])
                    self.assertEqual(entry["local"], ("[%s]:%d" if ":" in address else "%s:%d")
                                     % (address, p[name]))
                    self.assertEqual(entry["body_bytes_sent"], len(self.source) - 100)
                else:
                    with self.assertRaisesRegex(ssl.SSLCertVerificationError, failure):
                        fetch(address, p[name], raw, self.trust, checked)
                    # The refusal reaches the stand-in as a failed handshake
                    # or a connection that ends before its request.
                    entry = self.last(ready=lambda e: True)
                    self.assertTrue(entry["incomplete"])
                    self.assertTrue(entry["tls_error"])
                    self.assertEqual(len(self.requests("cdn")), 1)

    def test_the_self_signed_certificate_carries_the_right_names(self):
        own = ssl.create_default_context(
            cafile=os.path.join(self.tls_dir, "self-signed.pem"))
        for name in ("127.0.0.1", "localhost"):
            with self.subTest(name):
                r = fetch("127.0.0.1", self.ports["cdn_https_self_signed"],
                          get("/alpha/source.mp4"), own, name)
                self.assertEqual(r.body, self.source)

    def test_plain_ipv6_listener(self):
        key = make_key(SECRET, int(time.time()))
        target = "/0/alpha?k=%s&type=%s&vvid=%s&key=%s" % (
            self.play["k"], self.play["type"], self.play["vvid"], key)
        for path, body in ((target, self.segments[0][0]), ("/alpha/source.mp4", self.source)):
            with self.subTest(path):
                r = fetch("::1", self.ports["cdn6"], get(path))
                self.assertEqual((r.status, r.body), (200, body))
                self.assertEqual(self.last()["local"], "[::1]:%d" % self.ports["cdn6"])

    def test_accelerator_fetches_over_https_and_ipv6(self):
        p = self.ports
        cases = [
            ("https://127.0.0.1:%d/alpha/source.mp4" % p["cdn_https"], 206),
            ("https://localhost:%d/alpha/source.mp4" % p["cdn_https"], 206),
            ("http://[::1]:%d/alpha/source.mp4" % p["cdn6"], 206),
            ("https://[::1]:%d/alpha/source.mp4" % p["cdn6_https"], 206),
            ("https://127.0.0.1:%d/alpha/source.mp4" % p["cdn_https_wrong_host"], 502),
            ("https://127.0.0.1:%d/alpha/source.mp4" % p["cdn_https_self_signed"], 502),
            ("http://[::1]:%d/alpha/source.mp4" % p["control"], 403),
        ]
        for link, status in cases:
            with self.subTest(link):
                self.control("POST", "/requests/reset")
                r = self.download(link, start=500)
                self.assertEqual(r.status, status)
                entry = self.last("ruvo")
                self.assertEqual(entry["url"], link)
                if status == 206:
                    self.assertEqual(r.body, self.source[500:])
                    self.assertEqual(entry["problems"], [])
                elif status == 502:
                    self.assertTrue(entry["upstream_error"])

    def test_an_origin_without_port_is_its_default_port(self):
        # 127.0.0.1:80 is allowed: the link without a port means it, the
        # https one (port 443) does not.
        for link, refused in (("http://127.0.0.1/alpha/source.mp4", False),
                              ("http://127.0.0.1:80/alpha/source.mp4", False),
                              ("https://127.0.0.1/alpha/source.mp4", True)):
            with self.subTest(link):
                self.control("POST", "/requests/reset")
                r = self.download(link)
                self.assertEqual(r.status == 403, refused, r.body)
                entry = self.last("ruvo")
                self.assertEqual("upstream_error" in entry or "upstream_status" in entry,
                                 not refused)


class RedirectTest(NetworkFixture):
    def follow(self, scheme, host, port, path, limit=12):
        """Follows the Location answers with the standard resolution;
        returns [(status, Location)] and the last answer."""
        url = "%s://%s:%d%s" % (scheme, "[%s]" % host if ":" in host else host, port, path)
        hops = []
        while True:
            parts = urllib.parse.urlsplit(url)
            target = parts.path + ("?" + parts.query if parts.query else "")
            r = fetch(parts.hostname, parts.port, get(target, parts.netloc),
                      self.trust if parts.scheme == "https" else None)
            if r.status not in (301, 302, 303, 307, 308) or len(hops) == limit:
                return hops, r
            hops.append((r.status, r.headers["Location"]))
            url = urllib.parse.urljoin(url, r.headers["Location"])

    def test_redirect_route(self):
        p = self.ports
        key = make_key(SECRET, int(time.time()))
        segment = "/0/alpha?k=%s&type=%s&vvid=%s&key=%s" % (
            self.play["k"], self.play["type"], self.play["vvid"], key)
        source = "/alpha/source.mp4"
        https4 = "https://127.0.0.1:%d/" % p["cdn_https"]
        http4 = "http://127.0.0.1:%d/" % p["cdn"]
        cases = [
            # first listener, path, statuses, how every Location starts, body
            ("http", "cdn", "/_redirect/301/1/abs" + source, [301], "http://127.0.0.1:", None),
            ("http", "cdn", "/_redirect/302/5/rel" + source, [302] * 5, "/", None),
            ("http", "cdn", "/_redirect/303/2/dots" + source, [303] * 2, "../", None),
            ("http", "cdn", "/_redirect/307/2/https" + source, [307] * 2, https4, None),
            ("https", "cdn_https", "/_redirect/308/1/http" + source, [308], http4, None),
            ("https", "cdn_https", "/_redirect/302/3/dots" + source, [302] * 3, "../", None),
            ("http", "cdn6", "/_redirect/302/2/abs" + source, [302] * 2, "http://[::1]:", None),
            ("http", "cdn6", "/_redirect/301/1/https" + source, [301],
             "https://[::1]:%d/" % p["cdn6_https"], None),
            ("http", "cdn", "/_redirect/302/2/abs" + segment, [302] * 2, "http://",
             self.segments[0][0]),
        ]
        for scheme, listener, path, statuses, start, body in cases:
            with self.subTest(path=path, listener=listener):
                host = "::1" if "6" in listener else "127.0.0.1"
                hops, r = self.follow(scheme, host, p[listener], path)
                self.assertEqual([s for s, _ in hops], statuses)
                for _, location in hops:
                    self.assertTrue(location.startswith(start), location)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, body or self.source)

    def test_loop_and_invalid_routes(self):
        port = self.ports["cdn"]
        path = "/_redirect/302/loop/abs/alpha/source.mp4?x=1"
        hops, r = self.follow("http", "127.0.0.1", port, path, limit=8)
        self.assertEqual(hops, [(302, "http://127.0.0.1:%d%s" % (port, path))] * 8)
        self.assertEqual(r.status, 302)
        for bad in ("/_redirect/200/1/abs/a", "/_redirect/302/0/abs/a",
                    "/_redirect/302/1/far/a", "/_redirect/302/1/abs"):
            with self.subTest(bad):
                self.assertEqual(fetch("127.0.0.1", port, get(bad)).status, 400)
                self.assertEqual(self.last()["kind"], "redirect")

    def test_accelerator_follows_redirects(self):
        p = self.ports
        chain = "https://127.0.0.1:%d/_redirect/302/3/http/alpha/source.mp4" % p["cdn_https"]
        loop = "http://127.0.0.1:%d/_redirect/301/loop/rel/alpha/source.mp4" % p["cdn"]
        r = self.download(chain, start=7)
        self.assertEqual((r.status, r.body), (206, self.source[7:]))
        entry = self.last("ruvo")
        self.assertEqual(entry["url"], chain)
        self.assertEqual(len(entry["upstream_redirects"]), 3)
        self.assertEqual(entry["upstream_redirects"][-1],
                         "http://127.0.0.1:%d/alpha/source.mp4" % p["cdn"])
        self.assertEqual(self.download(loop).status, 502)


class LatencyTest(NetworkFixture):
    def test_each_answer_waits_before_its_status_line(self):
        data, head = self.segments[0]
        link = "http://%s/alpha/source.mp4" % self.play["server_host"]
        port = self.s.ruvo_port
        headonly = ruvo_request("headonly", port, self.accel(self.content_url(0)),
                                headlength=str(head))
        cases = [
            # fault, request, where it goes, the answer's body
            ({"match": "headonly"}, headonly, port, data),
            ({"match": "download"}, ruvo_request("download", port, url_encode_keep_marks(link)),
             port, self.source),
            ({"target": "cdn", "match": "file"}, get("/alpha/source.mp4"), self.s.cdn_port,
             self.source),
        ]
        for params, raw, to, body in cases:
            with self.subTest(params):
                self.control("POST", "/reset")
                self.control("POST", "/faults", dict(kind="latency", ms=600, **params))
                quiet = fetch("127.0.0.1", to, raw, first_timeout=0.2)
                self.assertEqual(quiet.raw, b"")      # nothing before the delay
                started = time.monotonic()
                r = fetch("127.0.0.1", to, raw)
                self.assertGreaterEqual(time.monotonic() - started, 0.6)
                self.assertEqual(r.body, body)
                self.assertIn("latency", self.last(params.get("target", "ruvo"))["faults"])
        self.control("POST", "/faults", {"kind": "latency", "ms": "x"}, expect=400)


class RelayedBytesTest(NetworkFixture):
    with_big = True

    def test_body_bytes_sent_and_acknowledged(self):
        link = "http://%s/big.bin" % self.play["server_host"]
        # Bytes the client reads before it closes (None: all of them).
        for limit in (None, 1000, 3 << 20):
            with self.subTest(read=limit):
                self.control("POST", "/requests/reset")
                r = self.download(link, rcvbuf=65536, read_limit=limit)
                got = len(r.body)
                entry = self.last("ruvo")
                self.assertTrue(entry["done"])
                sent, acked = entry["body_bytes_sent"], entry["body_bytes_acked"]
                if limit is None:
                    self.assertEqual((got, sent, acked), (BIG, BIG, BIG))
                    self.assertFalse(entry["client_closed"])
                else:
                    # The relay stopped at the hang-up: what was sent covers
                    # what the client took but not the whole file.
                    self.assertLessEqual(got, acked)
                    self.assertLessEqual(acked, sent)
                    self.assertLess(sent, BIG)
                    self.assertTrue(entry["client_closed"])
                upstream = self.last("cdn")
                self.assertEqual(upstream["target"], "/big.bin")
                self.assertGreaterEqual(upstream["body_bytes_sent"], sent)


class CommandLineTlsTest(unittest.TestCase):
    def test_options_and_ports_file(self):
        tmp = tempfile.mkdtemp(prefix="standin-cli-tls-")
        try:
            titles = os.path.join(tmp, "titles")
            os.makedirs(titles)
            with open(os.path.join(titles, "f.bin"), "wb") as f:
                f.write(b"0123456789" * 100)
            tls_dir = os.path.join(tmp, "tls")
            ports_file = os.path.join(tmp, "ports.json")
            proc = subprocess.Popen(
                [sys.executable, SCRIPT, "--titles", titles, "--ports-file", ports_file,
                 "--no-peer", "--ipv6", "--tls-dir", tls_dir],
                env=dict(os.environ, LMVOD_ACCESS_SECRET=SECRET),
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                deadline = time.monotonic() + 30
                while not os.path.exists(ports_file) and time.monotonic() < deadline:
                    self.assertIsNone(proc.poll())
                    time.sleep(0.05)
                with open(ports_file) as f:
                    ports = json.load(f)
                trust = ssl.create_default_context(cafile=ports["tls_ca_file"])
                for host, name in (("127.0.0.1", "cdn_https"), ("::1", "cdn6_https")):
                    r = fetch(host, ports[name], get("/f.bin"), trust)
                    self.assertEqual(r.body, b"0123456789" * 100)
                self.assertEqual(fetch("::1", ports["cdn6"], get("/f.bin")).status, 200)
            finally:
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(10), 0)
                proc.stderr.close()
            # A second start on the same folder keeps its certificates.
            with open(os.path.join(tls_dir, "ca.pem"), "rb") as f:
                ca = f.read()
            standin.CertificateDir(tls_dir)
            with open(os.path.join(tls_dir, "ca.pem"), "rb") as f:
                self.assertEqual(f.read(), ca)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


# A valid certificate whose ECDSA signature has a 31-byte first number (the
# DER integer is 00 A4 06 ... with 31 bytes after its sign byte).
SHORT_SIGNATURE_CERTIFICATE = """\
-----BEGIN CERTIFICATE-----
MIIBqzCCAVKgAwIBAgIBTTAKBggqhkjOPQQDAjAhMR8wHQYDVQQDDBZsbXZvZCBz
dGFuZC1pbiB0ZXN0IENBMB4XDTI2MTIxNDIzMTQzNVoXDTI3MDExMzIzMTQzNVow
FDESMBAGA1UEAwwJbG9jYWxob3N0MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE
uw4e3ZqHnpk+m8NFdUx8Lshd4wDlgFiAqcCr7C22DkHvwu1D01FihXj0uCQ66w4r
ZBNrUs1DZDHvfQSBntTx6KOBhzCBhDAMBgNVHRMBAf8EAjAAMA4GA1UdDwEB/wQE
AwIHgDATBgNVHSUEDDAKBggrBgEFBQcDATAfBgNVHSMEGDAWgBRxorgv0V1O9l3y
0xDyiYysHtbEOjAPBgNVHREECDAGhwR/AAABMB0GA1UdDgQWBBRsT9Y2CmB1kJ3I
iOTNBxNJuVvO4jAKBggqhkjOPQQDAgNHADBEAiAApAasEysJ5xSt45Niyr0LANiN
T/8BB5JZb0mQ2MUFxQIgT0F7MycUR7JE0wutoKl4VD6GpVc5Tz5JCHEhTM6VtGI=
-----END CERTIFICATE-----
"""


class SignatureLengthTest(unittest.TestCase):
    """Wine's chain engine takes only ECDSA signatures whose two numbers
    have the curve's full length, so the stand-in signs its certificates
    again until they do."""

    def test_short_signature_is_told_and_made_certificates_have_none(self):
        tmp = tempfile.mkdtemp(prefix="standin-signature-")
        try:
            short = os.path.join(tmp, "short.pem")
            with open(short, "w") as f:
                f.write(SHORT_SIGNATURE_CERTIFICATE)
            self.assertFalse(standin.full_signature(short))
            certificates = standin.CertificateDir(os.path.join(tmp, "tls"))
            for name in ("ca", "server", "wrong-host", "self-signed"):
                with self.subTest(name):
                    self.assertTrue(standin.full_signature(certificates.cert(name)))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
