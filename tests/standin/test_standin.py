"""Tests of the stand-in accelerator service, content network and peer window.

The access keys, URL encodings and accelerator requests used here are built
by this file's own code from the published formats (TEA checked against the
published test vectors), never by the stand-in's helpers, so a fault in the
stand-in's key check cannot hide behind the same fault in the test."""

import json
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
SCRIPT = os.path.join(SOURCE_DIR, "tools", "standin", "lmvod_standin.py")
sys.path.insert(0, os.path.dirname(SCRIPT))

import lmvod_standin as standin  # noqa: E402

SECRET = "Ab3xY9z"
M32 = 0xFFFFFFFF


# ---------------------------------------------------------------------------
# The test's own access-key maker and encoders

def tea_encipher(v0, v1, k):
    s = 0
    for _ in range(32):
        s = (s + 0x9E3779B9) & M32
        v0 = (v0 + ((((v1 << 4) & M32) + k[0]) ^ ((v1 + s) & M32) ^ ((v1 >> 5) + k[1]))) & M32
        v1 = (v1 + ((((v0 << 4) & M32) + k[2]) ^ ((v0 + s) & M32) ^ ((v0 >> 5) + k[3]))) & M32
    return v0, v1


def make_key(secret, t, filler=b"\x11\x22\x33\x44\x55\x66\x77\x88"):
    block = bytearray(16)
    raw = secret.encode("ascii")[:7]
    block[:len(raw)] = raw
    fold = bytearray(4)
    for i, b in enumerate(block):
        fold[i % 4] ^= b
    w = int.from_bytes(fold, "little")
    words = [w] + [((w << r) | (w >> (32 - r))) & M32 for r in (8, 16, 24)]
    plain = bytearray(format(t & M32, "08x").encode("ascii") + bytes(filler))
    v0, v1 = tea_encipher(int.from_bytes(plain[0:4], "little"),
                          int.from_bytes(plain[4:8], "little"), words)
    plain[0:4] = v0.to_bytes(4, "little")
    plain[4:8] = v1.to_bytes(4, "little")
    digits = "0123456789abcdef"
    return "".join(digits[b & 0xF] + digits[b >> 4] for b in plain)


def _encode(text, keep):
    out = []
    for b in text.encode("utf-8"):
        ch = chr(b)
        if ch.isascii() and ch.isalnum() or ch in keep:
            out.append(ch)
        elif ch in " \t\n\v\f\r":
            out.append("+")
        else:
            out.append("%" + format(b, "02X"))
    return "".join(out)


def url_encode(text):
    return _encode(text, "")


def url_encode_keep_marks(text):
    return _encode(text, "-_.")


def ruvo_request(form, port, url, headlength="0", start=0,
                 user_agent="LmTest/1.0", referer="http://player.example.com/"):
    """The request a component sends to the accelerator, line by line."""
    if form == "headonly":
        first = "GET /ruvoplaybyopen?url=%s&headonly=1&headlength=%s&source=7 HTTP/1.1" % (
            url, headlength)
    elif form == "play":
        first = "GET /ruvoplaybyopen?url=%s&headlength=%s&autoclose=false&source=7 HTTP/1.1" % (
            url, headlength)
    else:
        first = "GET /ruvodownloadbyurl?url=%s&autoclose=false&source=7 HTTP/1.1" % url
    lines = [first, "Accept: */*", "User-Agent: " + user_agent, "Host: 127.0.0.1:%d" % port,
             "Connection: close", "Cache-Control: no-cache"]
    if form != "headonly":
        lines.append("Range:bytes=%d-" % start)
    lines.append("referer: " + referer)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("ascii")


class Response:
    def __init__(self, data, eof):
        self.raw = data
        head, sep, self.body = data.partition(b"\r\n\r\n")
        self.complete_head = bool(sep)
        lines = head.decode("latin-1").split("\r\n")
        self.first_line = lines[0]
        parts = self.first_line.split(" ")
        self.status = int(parts[1]) if parts[0].startswith("HTTP/") and len(parts) > 1 else 0
        self.headers = {}
        for line in lines[1:] if self.status else lines:
            name, _, value = line.partition(":")
            self.headers[name.strip()] = value.strip()
        self.eof = eof


def fetch(host, port, raw, context=None, server_hostname=None, timeout=5.0, rcvbuf=None,
          read_limit=None, first_timeout=None):
    """Sends raw bytes to host:port (plain or TLS) and reads until the end,
    until nothing arrives for timeout seconds, or until read_limit bytes;
    then closes at once."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect((host, port))
    if context:
        s = context.wrap_socket(s, server_hostname=server_hostname or host)
    try:
        s.sendall(raw)
        data, eof = b"", False
        s.settimeout(first_timeout or timeout)
        try:
            while read_limit is None or len(data) < read_limit:
                chunk = s.recv(1 << 20)
                if not chunk:
                    eof = True
                    break
                data += chunk
                s.settimeout(timeout)
        except socket.timeout:
            pass
        return Response(data, eof)
    finally:
        s.close()


def exchange(port, raw, timeout=5.0, first_timeout=None):
    """Sends raw bytes to 127.0.0.1:port and reads until the peer closes or
    nothing arrives for timeout seconds."""
    return fetch("127.0.0.1", port, raw, timeout=timeout, first_timeout=first_timeout)


def box(kind, payload):
    return struct.pack(">I4s", 8 + len(payload), kind) + payload


def make_segment(rng, moov_size, media_size, large_mdat=False):
    """A file shaped like a segment: ftyp, moov, then mdat. Returns (bytes,
    head length), the head length being known by construction."""
    head = box(b"ftyp", b"isom\x00\x00\x02\x00isomiso2") + box(b"moov", rng.randbytes(moov_size))
    media = rng.randbytes(media_size)
    if large_mdat:
        mdat_head = struct.pack(">I4sQ", 1, b"mdat", 16 + media_size)
    else:
        mdat_head = struct.pack(">I4s", 8 + media_size, b"mdat")
    return head + mdat_head + media, len(head) + len(mdat_head)


def have_ffmpeg():
    return shutil.which("ffmpeg") is not None


# ---------------------------------------------------------------------------

class AccessKeyTest(unittest.TestCase):
    # Published TEA vectors: six words (data then key), starting at zero,
    # enciphered n times with the window moving by one word each time.
    PUBLISHED = {
        1: (0x41ea3a0a, 0x94baa940, 0, 0, 0, 0),
        2: (0x4e8e7829, 0x7d8236d8, 0, 0, 0, 0x41ea3a0a),
        4: (0xb84e28af, 0xb6b62088, 0, 0x41ea3a0a, 0x4e8e7829, 0xc88ba95e),
        8: (0x5ddf75d9, 0x7a4ce68f, 0xb84e28af, 0xa0a47295, 0xed650698, 0x1024eea0),
        16: (0x4ec5d2e2, 0x5ada1d89, 0xa9c3801a, 0x32a1e654, 0x08b63bb9, 0x21410574),
        32: (0x7d2c6c57, 0x7a6adb4d, 0x69c53e0f, 0x60388ada, 0xdf70a1f5, 0xd9cb4e09),
        64: (0x2bb0f1b3, 0xc023ed11, 0x5c60bff2, 0x7072d01c, 0x4513c5eb, 0x8f3a38ab),
    }

    def test_tea_against_published_vectors(self):
        pz = [0] * 80
        for n in range(1, 65):
            pz[n], pz[n + 1] = tea_encipher(pz[n], pz[n + 1], pz[n + 2:n + 6])
            if n in self.PUBLISHED:
                self.assertEqual(tuple(pz[n:n + 6]), self.PUBLISHED[n], "round %d" % n)
            pz[n + 6] = pz[n]
        # The stand-in's deciphering walks the chain back to zeros.
        for n in range(64, 0, -1):
            pz[n] = pz[n + 6]
            pz[n], pz[n + 1] = standin.tea_decipher(pz[n], pz[n + 1], pz[n + 2:n + 6])
        self.assertEqual(pz[1:7], [0] * 6)

    def test_known_key(self):
        # A fixed example, also given in the README for cross-checks.
        key = make_key("Ab3xY9z", 1700000000, bytes(range(1, 9)))
        self.assertEqual(key, "af0293195bcb8dcd1020304050607080")
        self.assertEqual(standin.KeyCheck("Ab3xY9z").key_time(key), (1700000000, ""))

    def test_key_check(self):
        now = 1800000000
        check = standin.KeyCheck(SECRET, 300)
        cases = [
            ("now", make_key(SECRET, now), now, True),
            ("299 s ahead", make_key(SECRET, now + 299), now, True),
            ("299 s behind", make_key(SECRET, now - 299), now, True),
            ("300 s behind", make_key(SECRET, now - 300), now, True),
            ("301 s ahead", make_key(SECRET, now + 301), now, False),
            ("301 s behind", make_key(SECRET, now - 301), now, False),
            ("a day old", make_key(SECRET, now - 86400), now, False),
            ("across the 32-bit wrap", make_key(SECRET, 0xFFFFFF00), (1 << 32) + 0x10, True),
            ("other filler", make_key(SECRET, now, b"\x00\xff" * 4), now, True),
            ("wrong secret", make_key("Ab3xY9q", now), now, False),
            ("secret beyond 7 chars ignored", make_key(SECRET + "tail", now), now, True),
            ("upper case", make_key(SECRET, now).upper(), now, False),
            ("31 characters", make_key(SECRET, now)[:31], now, False),
            ("not hex", "g" * 32, now, False),
            ("zeros", "0" * 32, now, False),
            ("high nibble first", "".join(
                make_key(SECRET, now)[i + 1] + make_key(SECRET, now)[i]
                for i in range(0, 32, 2)), now, False),
        ]
        for name, key, clock, ok in cases:
            with self.subTest(name):
                self.assertEqual(check.check(key, clock)[0], ok)

    def test_percent_decode(self):
        for raw, want in [(b"a%41+b", b"aA b"), (b"%e4%B8%aD", b"\xe4\xb8\xad"),
                          (b"%4g%", b"%4g%"), (b"100%", b"100%"), (b"%2", b"%2")]:
            self.assertEqual(standin.percent_decode(raw), want)


class StandInFixture(unittest.TestCase):
    """One stand-in with a small titles directory for the whole class."""

    ODD_TITLE = "m\u00e9 lange+1"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="standin-test-")
        rng = random.Random(6)
        cls.segments = []
        seg_dir = os.path.join(cls.tmp, "alpha", "segments")
        os.makedirs(seg_dir)
        for i in range(3):
            data, head = make_segment(rng, 300 + 40 * i, 40000 + 1000 * i, large_mdat=(i == 2))
            with open(os.path.join(seg_dir, "%d.mp4" % i), "wb") as f:
                f.write(data)
            cls.segments.append((data, head))
        cls.source = rng.randbytes(300000)
        with open(os.path.join(cls.tmp, "alpha", "source.mp4"), "wb") as f:
            f.write(cls.source)
        odd_dir = os.path.join(cls.tmp, cls.ODD_TITLE, "segments")
        os.makedirs(odd_dir)
        cls.odd_segment = make_segment(rng, 64, 3000)
        with open(os.path.join(odd_dir, "0.mp4"), "wb") as f:
            f.write(cls.odd_segment[0])
        cls.peer_name = "MeshKeeper_test%d" % os.getpid()
        cls.s = standin.StandIn(cls.tmp, SECRET, peer_name=cls.peer_name).start()
        cls.play = cls.control("GET", "/play/alpha")

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.control("POST", "/reset")

    @classmethod
    def control(cls, method, path, body=None, expect=200):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (cls.s.control_port, path),
                                     data=data, method=method)
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                status, text = r.status, r.read()
        except urllib.error.HTTPError as e:
            status, text = e.code, e.read()
        assert status == expect, (status, text)
        return json.loads(text)

    def content_url(self, i, key=None, title="alpha", **override):
        params = {"k": self.play["k"], "type": self.play["type"], "vvid": self.play["vvid"]}
        params.update(override)
        if key is None:
            key = make_key(SECRET, int(time.time()))
        return "http://%s/%d/%s?k=%s&type=%s&vvid=%s&key=%s" % (
            self.play["server_host"], i, title, params["k"], params["type"], params["vvid"], key)

    def accel(self, content_url):
        return url_encode(content_url) + "&BWType=1&level=1&vip=0&vipchannel=0"

    def ruvo(self, form, url, **kw):
        return exchange(self.s.ruvo_port, ruvo_request(form, self.s.ruvo_port, url, **kw))

    def play_segment(self, i, start=None, **kw):
        data, head = self.segments[i]
        return self.ruvo("play", self.accel(self.content_url(i)), headlength=str(head),
                         start=head if start is None else start, **kw)

    def cdn_get(self, target, extra=""):
        raw = "GET %s HTTP/1.1\r\nHost: x\r\n%sConnection: close\r\n\r\n" % (target, extra)
        return exchange(self.s.cdn_port, raw.encode("utf-8"))

    def requests(self, server=None):
        path = "/requests" + ("?server=" + server if server else "")
        return self.control("GET", path)["requests"]


class ContentNetworkTest(StandInFixture):
    def test_play_information(self):
        p = self.play
        self.assertEqual(p["link"], "lmvoddownload://alpha")
        self.assertEqual(p["server_host"], "127.0.0.1:%d" % self.s.cdn_port)
        self.assertLess(abs(p["server_time"] - time.time()), 5)
        self.assertAlmostEqual((p["server_time_oadate"] - 25569) * 86400, p["server_time"],
                               delta=0.01)
        records = [r.split("|") for r in p["segment_list"].split(";")]
        self.assertEqual(len(records), 3)
        for (varid, head, _x, size), (data, want_head) in zip(records, self.segments):
            self.assertTrue(varid)
            self.assertNotRegex(varid, r"[|;\s]")
            self.assertEqual((int(head), int(size)), (want_head, len(data)))
        self.assertEqual(p["total_size"], sum(len(d) for d, _ in self.segments))
        for name in ("k", "type", "vvid"):
            self.assertRegex(p[name], r"^[A-Za-z0-9]+$")

    def test_segment_needs_a_valid_key(self):
        now = int(time.time())
        data = self.segments[1][0]
        cases = [
            ("valid", self.content_url(1), 200),
            ("expired", self.content_url(1, make_key(SECRET, now - 400)), 403),
            ("future", self.content_url(1, make_key(SECRET, now + 400)), 403),
            ("wrong secret", self.content_url(1, make_key("Zz9yX3b", now)), 403),
            ("no key", self.content_url(1).rsplit("&key=", 1)[0], 403),
            ("wrong k", self.content_url(1, k="other"), 403),
            ("wrong vvid", self.content_url(1, vvid="other"), 403),
            ("segment beyond the title", self.content_url(7), 404),
        ]
        for name, url, status in cases:
            with self.subTest(name):
                r = self.cdn_get(url.split("/", 3)[3].join(["/", ""]))
                self.assertEqual(r.status, status)
                self.assertTrue(r.eof)
                if status == 200:
                    self.assertEqual(r.body, data)
                    self.assertEqual(r.headers["Content-Length"], str(len(data)))

    def test_range_on_segments_and_plain_files(self):
        seg = self.segments[0][0]
        seg_target = "/" + self.content_url(0).split("/", 3)[3]
        cases = [
            (seg_target, "bytes=100-", 206, seg[100:], "bytes 100-%d/%d" % (len(seg) - 1, len(seg))),
            ("/alpha/source.mp4", "bytes=10-19", 206, self.source[10:20],
             "bytes 10-19/%d" % len(self.source)),
            ("/alpha/source.mp4", "bytes=-5", 206, self.source[-5:], None),
            ("/alpha/source.mp4", None, 200, self.source, None),
            ("/alpha/segments/2.mp4", None, 200, self.segments[2][0], None),
            ("/alpha/source.mp4", "bytes=%d-" % len(self.source), 416, b"", None),
        ]
        for target, rng, status, body, content_range in cases:
            with self.subTest(target=target, range=rng):
                r = self.cdn_get(target, "Range: %s\r\n" % rng if rng else "")
                self.assertEqual(r.status, status)
                self.assertEqual(r.body, body)
                self.assertEqual(r.headers.get("Content-Length"), str(len(body)))
                if content_range:
                    self.assertEqual(r.headers["Content-Range"], content_range)

    def test_plain_files_stay_inside_the_titles_directory(self):
        for target in ("/../etc/passwd", "/alpha/../../etc/passwd", "/%2e%2e/etc/passwd",
                       "/alpha/segments", "/nothing.bin"):
            with self.subTest(target):
                self.assertEqual(self.cdn_get(target).status, 404)

    def test_head_method(self):
        r = exchange(self.s.cdn_port, b"HEAD /alpha/source.mp4 HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["Content-Length"], str(len(self.source)))
        self.assertEqual(r.body, b"")


class AcceleratorTest(StandInFixture):
    def test_head_only_streams_the_segment_from_its_first_byte(self):
        data, head = self.segments[0]
        raw = ruvo_request("headonly", self.s.ruvo_port, self.accel(self.content_url(0)),
                           headlength=str(head))
        r = exchange(self.s.ruvo_port, raw)
        self.assertTrue(200 <= r.status <= 300)
        self.assertEqual(r.headers["Content-Length"], str(len(data)))
        self.assertEqual(r.body, data)
        self.assertTrue(r.eof)
        (entry,) = self.requests("ruvo")
        self.assertEqual(entry["head"].encode("latin-1"), raw)
        self.assertEqual(entry["kind"], "headonly")
        self.assertEqual(entry["segment"], 0)
        self.assertEqual(entry["problems"], [])
        (upstream,) = self.requests("cdn")
        self.assertNotIn("Range", upstream["head"])
        self.assertEqual(upstream["status"], 200)

    def test_range_form_answers_from_the_range_start(self):
        for i, start in ((0, None), (1, 0), (2, 12345)):
            with self.subTest(segment=i, start=start):
                data, head = self.segments[i]
                first = head if start is None else start
                r = self.play_segment(i, start)
                self.assertTrue(200 <= r.status <= 300)
                self.assertEqual(r.headers["Content-Length"], str(len(data) - first))
                self.assertEqual(r.body, data[first:])
                self.assertTrue(r.eof)
        self.assertEqual([e["problems"] for e in self.requests("ruvo")], [[], [], []])

    def test_download_by_url(self):
        link = "http://%s/alpha/source.mp4" % self.play["server_host"]
        for start in (0, 1000, len(self.source) - 1):
            with self.subTest(start=start):
                r = self.ruvo("download", url_encode_keep_marks(link), start=start)
                self.assertTrue(200 <= r.status <= 300)
                self.assertEqual(r.headers["Content-Length"], str(len(self.source) - start))
                self.assertEqual(r.body, self.source[start:])
        entries = self.requests("ruvo")
        self.assertEqual([e["kind"] for e in entries], ["download"] * 3)
        self.assertEqual([e["problems"] for e in entries], [[], [], []])

    def test_title_name_with_blank_plus_and_non_ascii(self):
        play = self.control("GET", "/play/" + urllib.parse.quote(self.ODD_TITLE))
        self.assertEqual(play["link"], "lmvoddownload://" + self.ODD_TITLE)
        data, head = self.odd_segment
        url = "http://%s/0/%s?k=%s&type=%s&vvid=%s&key=%s" % (
            play["server_host"], self.ODD_TITLE, play["k"], play["type"], play["vvid"],
            make_key(SECRET, int(time.time())))
        r = self.ruvo("headonly", self.accel(url), headlength=str(head))
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, data)
        self.assertEqual(self.requests("ruvo")[0]["problems"], [])

    def test_refused_keys_come_back_as_403(self):
        now = int(time.time())
        for name, key in (("expired", make_key(SECRET, now - 1000)),
                          ("wrong secret", make_key("Qq1wE2r", now))):
            with self.subTest(name):
                r = self.ruvo("headonly", self.accel(self.content_url(0, key)),
                              headlength=str(self.segments[0][1]))
                self.assertEqual(r.status, 403)
                self.assertTrue(r.eof)

    def test_departures_from_the_fixed_forms_are_recorded(self):
        head = str(self.segments[0][1])
        url = self.accel(self.content_url(0))
        good = ruvo_request("play", self.s.ruvo_port, url, headlength=head, start=10)
        cases = [
            ("blank after Range colon", good.replace(b"Range:bytes", b"Range: bytes")),
            ("no referer", good.replace(b"referer: http://player.example.com/\r\n", b"")),
            ("other Host port", good.replace(b"Host: 127.0.0.1:%d" % self.s.ruvo_port,
                                             b"Host: 127.0.0.1:1")),
            ("parameters reordered", good.replace(b"&autoclose=false&source=7",
                                                  b"&source=7&autoclose=false")),
            ("lower-case escapes", good.replace(b"%3A", b"%3a")),
            ("wrong head length", ruvo_request("play", self.s.ruvo_port, url,
                                               headlength="77", start=10)),
        ]
        for name, raw in cases:
            with self.subTest(name):
                self.control("POST", "/requests/reset")
                r = exchange(self.s.ruvo_port, raw)
                self.assertEqual(r.status, 206)
                (entry,) = self.requests("ruvo")
                self.assertNotEqual(entry["problems"], [])
        self.s.strict = True
        try:
            self.assertEqual(exchange(self.s.ruvo_port, cases[0][1]).status, 400)
            self.assertEqual(exchange(self.s.ruvo_port, good).status, 206)
        finally:
            self.s.strict = False

    def test_accelerator_fetches_only_from_its_content_network(self):
        r = self.ruvo("download", url_encode_keep_marks("http://192.0.2.1:80/x.mp4"))
        self.assertEqual(r.status, 403)
        self.assertEqual(self.requests("cdn"), [])
        self.assertEqual(self.ruvo("download", url_encode_keep_marks("ftp://x/y")).status, 400)

    def test_unknown_path(self):
        r = exchange(self.s.ruvo_port, b"GET /other HTTP/1.1\r\n\r\n")
        self.assertEqual(r.status, 404)


class FaultTest(StandInFixture):
    def add_fault(self, **params):
        return self.control("POST", "/faults", params)

    def test_each_fault_on_a_range_answer(self):
        data, head = self.segments[1]
        rest = data[head:]
        cases = [
            ("ignore_range", {}, lambda r: (
                self.assertEqual(r.status, 200),
                self.assertEqual(r.headers["Content-Length"], str(len(data))),
                self.assertEqual(r.body, data))),
            ("close_after", {"bytes": 1000}, lambda r: (
                self.assertEqual(r.headers["Content-Length"], str(len(rest))),
                self.assertEqual(r.body, rest[:1000]),
                self.assertTrue(r.eof))),
            ("no_content_length", {}, lambda r: (
                self.assertEqual(r.status, 206),
                self.assertNotIn("Content-Length", r.headers),
                self.assertEqual(r.body, rest))),
            ("wrong_content_range", {}, lambda r: (
                self.assertNotEqual(r.headers["Content-Range"],
                                    "bytes %d-%d/%d" % (head, len(data) - 1, len(data))),
                self.assertEqual(r.body, rest))),
            ("wrong_content_range", {"content_range": "bytes 0-9/10"}, lambda r: (
                self.assertEqual(r.headers["Content-Range"], "bytes 0-9/10"),
                self.assertEqual(r.body, rest))),
            ("no_status_line", {}, lambda r: (
                self.assertEqual(r.status, 0),
                self.assertFalse(r.first_line.startswith("HTTP/")),
                self.assertEqual(r.headers["Content-Length"], str(len(rest))),
                self.assertEqual(r.body, rest))),
            ("status", {}, lambda r: self.assertEqual(r.status, 404)),
            ("status", {"status": 301}, lambda r: self.assertEqual(r.status, 301)),
            ("bad_key", {}, lambda r: self.assertEqual(r.status, 403)),
        ]
        for kind, params, check in cases:
            with self.subTest(kind=kind, params=params):
                self.control("POST", "/reset")
                self.add_fault(kind=kind, **params)
                check(self.play_segment(1))
                self.assertEqual(self.requests("ruvo")[0]["faults"], [kind])

    def test_keep_open_after_the_body(self):
        data, head = self.segments[0]
        self.add_fault(kind="keep_open", seconds=3)
        r = exchange(self.s.ruvo_port,
                     ruvo_request("play", self.s.ruvo_port, self.accel(self.content_url(0)),
                                  headlength=str(head), start=head), timeout=0.5)
        self.assertEqual(r.body, data[head:])
        self.assertFalse(r.eof)

    def test_stall_then_continue(self):
        data, head = self.segments[0]
        self.add_fault(kind="stall", seconds=1.5, after_bytes=100)
        s = socket.create_connection(("127.0.0.1", self.s.ruvo_port))
        s.sendall(ruvo_request("play", self.s.ruvo_port, self.accel(self.content_url(0)),
                               headlength=str(head), start=head))
        got = b""
        s.settimeout(0.6)
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        except socket.timeout:
            pass
        self.assertEqual(len(got.partition(b"\r\n\r\n")[2]), 100)
        s.settimeout(5)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        s.close()
        self.assertEqual(got.partition(b"\r\n\r\n")[2], data[head:])

    def test_stall_before_head(self):
        self.add_fault(kind="stall", seconds=0.8, before_head=True)
        r = exchange(self.s.ruvo_port,
                     ruvo_request("play", self.s.ruvo_port, self.accel(self.content_url(0)),
                                  headlength=str(self.segments[0][1])),
                     first_timeout=0.3)
        self.assertEqual(r.raw, b"")

    def test_rate_limit(self):
        data, head = self.segments[2]
        self.add_fault(kind="rate", bytes_per_second=100000)
        started = time.monotonic()
        r = self.play_segment(2)
        elapsed = time.monotonic() - started
        self.assertEqual(r.body, data[head:])
        self.assertGreaterEqual(elapsed, 0.8 * (len(data) - head) / 100000)

    def test_times_segment_and_match_select_requests(self):
        self.add_fault(kind="status", status=404, times=1, match="play")
        self.add_fault(kind="close_after", bytes=10, segment=2)
        self.assertEqual(self.play_segment(0).status, 404)
        self.assertEqual(self.play_segment(0).status, 206)
        head = str(self.segments[0][1])
        r = self.ruvo("headonly", self.accel(self.content_url(0)), headlength=head)
        self.assertEqual(r.body, self.segments[0][0])
        self.assertEqual(len(self.play_segment(2).body), 10)
        self.assertEqual(len(self.play_segment(2).body), 10)
        self.assertEqual(len(self.control("GET", "/faults")["faults"]), 1)
        self.control("POST", "/faults/reset")
        self.assertEqual(self.play_segment(2).body, self.segments[2][0][self.segments[2][1]:])

    def test_content_network_faults(self):
        link = "http://%s/alpha/source.mp4" % self.play["server_host"]
        self.add_fault(kind="status", target="cdn", status=404, match="file")
        self.assertEqual(self.cdn_get("/alpha/source.mp4").status, 404)
        self.assertEqual(self.ruvo("download", url_encode_keep_marks(link)).status, 404)
        self.control("POST", "/faults/reset")
        self.add_fault(kind="bad_key", target="cdn")
        self.assertEqual(self.play_segment(0).status, 403)
        self.control("POST", "/faults/reset")
        self.add_fault(kind="no_status_line", target="cdn")
        self.assertEqual(self.cdn_get("/alpha/source.mp4").status, 0)
        self.assertEqual(self.ruvo("download", url_encode_keep_marks(link)).status, 502)

    def test_invalid_fault_specs_are_refused(self):
        for params in ({"kind": "explode"}, {"kind": "stall", "seconds": "x"},
                     {"kind": "status", "target": "moon"}, {"kind": "rate", "match": "file"},
                     {"kind": "status", "times": 0}, {"kind": "status", "color": 1}):
            with self.subTest(params=params):
                self.control("POST", "/faults", params, expect=400)
        self.assertEqual(self.control("GET", "/faults")["faults"], [])


class PeerWindowTest(StandInFixture):
    def ask(self, message, wparam=0, lparam=0, timeout=2.0):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect("\0" + self.peer_name)
        try:
            s.sendall(struct.pack("<qqq", message, wparam, lparam))
            data = s.recv(8)
            return struct.unpack("<q", data)[0] if len(data) == 8 else None
        finally:
            s.close()

    def test_port_query(self):
        self.assertEqual(self.ask(1233), self.s.ruvo_port)
        self.assertEqual(self.ask(1234), 0)
        self.assertEqual(self.ask(1233, 5, 6), self.s.ruvo_port)
        entries = self.requests("peer")
        self.assertEqual([(e["message"], e["wparam"], e["lparam"], e["answer"]) for e in entries],
                         [(1233, 0, 0, self.s.ruvo_port), (1234, 0, 0, 0),
                          (1233, 5, 6, self.s.ruvo_port)])

    def test_several_questions_on_one_connection(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(2)
        s.connect("\0" + self.peer_name)
        s.sendall(struct.pack("<qqq", 1233, 0, 0) + struct.pack("<qqq", 1233, 0, 0)[:10])
        self.assertEqual(struct.unpack("<q", s.recv(8))[0], self.s.ruvo_port)
        s.sendall(struct.pack("<qqq", 1233, 0, 0)[10:])
        self.assertEqual(struct.unpack("<q", s.recv(8))[0], self.s.ruvo_port)
        s.close()

    def test_peer_misbehaviour(self):
        self.control("POST", "/peer", {"answer": 0})
        self.assertEqual(self.ask(1233), 0)
        self.control("POST", "/peer", {"delay": 1.0})
        with self.assertRaises(socket.timeout):
            self.ask(1233, timeout=0.2)
        self.control("POST", "/peer", {"close": True})
        self.assertIsNone(self.ask(1233))
        self.control("POST", "/peer/reset")
        self.assertEqual(self.ask(1233), self.s.ruvo_port)
        for bad in ({"port": 1}, {"answer": "1"}, {"answer": 2 ** 64}, {"delay": -1},
                    {"close": 1}):
            self.control("POST", "/peer", bad, expect=400)

    def test_name_in_use_is_reported(self):
        with self.assertRaises(OSError):
            standin.StandIn(self.tmp, SECRET, peer_name=self.peer_name)


class RecordTest(StandInFixture):
    def test_record_filter_and_reset(self):
        self.play_segment(0)
        self.cdn_get("/alpha/source.mp4")
        with socket.create_connection(("127.0.0.1", self.s.ruvo_port)) as c:
            c.sendall(b"GET /ruvoplaybyopen?url=x HTTP/1.1\r\nHost: y")  # a head that never ends
            c.shutdown(socket.SHUT_WR)
            c.settimeout(5)
            self.assertEqual(c.recv(10), b"")
        ruvo = self.requests("ruvo")
        self.assertEqual(len(ruvo), 2)
        self.assertTrue(ruvo[1]["incomplete"])
        self.assertEqual(len(self.requests("cdn")), 2)   # the accelerator's fetch + the direct one
        self.assertEqual(ruvo[0]["status"], 206)
        self.assertEqual(ruvo[0]["body_bytes_sent"],
                         len(self.segments[0][0]) - self.segments[0][1])
        self.control("POST", "/requests/reset")
        self.assertEqual(self.requests(), [])
        self.control("GET", "/requests?server=moon", expect=400)

    def test_clock_offset_expires_keys(self):
        url = self.content_url(0)
        self.assertEqual(self.cdn_get("/" + url.split("/", 3)[3]).status, 200)
        self.control("POST", "/clock", {"offset": 3600})
        self.assertEqual(self.cdn_get("/" + url.split("/", 3)[3]).status, 403)
        self.assertGreater(self.control("GET", "/play/alpha")["server_time"], time.time() + 3000)

    def test_unknown_title_and_endpoint(self):
        self.control("GET", "/play/nothing", expect=404)
        self.control("GET", "/nowhere", expect=404)
        self.assertEqual(self.control("GET", "/titles")["titles"], ["alpha", self.ODD_TITLE])


@unittest.skipUnless(have_ffmpeg(), "ffmpeg is not installed")
class RealMp4Test(unittest.TestCase):
    def test_head_length_of_an_ffmpeg_segment(self):
        tmp = tempfile.mkdtemp(prefix="standin-mp4-")
        try:
            path = os.path.join(tmp, "seg.mp4")
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi",
                            "-i", "testsrc=size=64x48:rate=10", "-t", "0.5",
                            "-c:v", "mpeg4", "-movflags", "+faststart", path], check=True)
            with open(path, "rb") as f:
                data = f.read()
            moov = data.find(b"moov")
            mdat = data.find(b"mdat")
            self.assertTrue(0 < moov < mdat)
            self.assertEqual(standin.mp4_head_length(path), mdat + 4)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class CommandLineTest(unittest.TestCase):
    def test_start_report_ports_and_stop(self):
        tmp = tempfile.mkdtemp(prefix="standin-cli-")
        try:
            os.makedirs(os.path.join(tmp, "titles", "t", "segments"))
            with open(os.path.join(tmp, "titles", "t", "segments", "0.mp4"), "wb") as f:
                f.write(make_segment(random.Random(1), 50, 500)[0])
            ports_file = os.path.join(tmp, "ports.json")
            env = dict(os.environ, LMVOD_ACCESS_SECRET=SECRET)
            proc = subprocess.Popen(
                [sys.executable, SCRIPT, "--titles", os.path.join(tmp, "titles"),
                 "--ports-file", ports_file, "--peer-name", "MeshKeeper_cli%d" % os.getpid()],
                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                deadline = time.monotonic() + 10
                while not os.path.exists(ports_file) and time.monotonic() < deadline:
                    time.sleep(0.05)
                with open(ports_file) as f:
                    ports = json.load(f)
                self.assertEqual(set(ports) >= {"cdn", "ruvo", "control", "peer_name"}, True)
                url = "http://%s/0/t?k=%s&type=%s&vvid=%s&key=%s" % (
                    ports["server_host"], *[standin.title_params("t")[n]
                                            for n in ("k", "type", "vvid")],
                    make_key(SECRET, int(time.time())))
                r = exchange(ports["ruvo"], ruvo_request("headonly", ports["ruvo"],
                                                         url_encode(url) + "&BWType=1&level=1"
                                                         "&vip=0&vipchannel=0"))
                self.assertEqual(r.status, 200)
            finally:
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(10), 0)
                proc.stdout.close()
                proc.stderr.close()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_exit_with_parent(self):
        # A shell starts the stand-in and ends; the stand-in must follow.
        tmp = tempfile.mkdtemp(prefix="standin-cli-")
        try:
            env = dict(os.environ, LMVOD_ACCESS_SECRET=SECRET)
            shell = subprocess.run(
                ["sh", "-c", '"$0" "$1" --titles "$2" --peer-name "$3" --exit-with-parent '
                 '>/dev/null 2>&1 & echo $!; sleep 1.5',
                 sys.executable, SCRIPT, tmp, "MeshKeeper_orphan%d" % os.getpid()],
                env=env, capture_output=True, text=True, timeout=20)
            pid = int(shell.stdout.strip())
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    with open("/proc/%d/stat" % pid) as f:
                        if f.read().rsplit(")", 1)[1].split()[0] in "ZX":
                            break
                except FileNotFoundError:
                    break
                time.sleep(0.05)
            else:
                os.kill(pid, signal.SIGKILL)
                self.fail("the stand-in outlived its parent")
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_missing_secret_is_an_error(self):
        env = {k: v for k, v in os.environ.items() if k != "LMVOD_ACCESS_SECRET"}
        r = subprocess.run([sys.executable, SCRIPT, "--titles", HERE], env=env,
                           capture_output=True, text=True, timeout=20)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("LMVOD_ACCESS_SECRET", r.stderr)


if __name__ == "__main__":
    unittest.main()
