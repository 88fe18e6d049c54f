"""Independent check of the content network's access key.

Written from the key's definition alone, without the component's code: it
runs the small C++ program access_key_tool (built with the tests), which asks
the component for keys and segment addresses, and checks that every key
deciphers to the time it was made for, and that re-enciphering that time with
the key's own filler bytes gives the very same key.

    python3 access_key_check.py --tool PATH/access_key_tool

Key definition: plain block = 8 ASCII hex digits of the 32-bit time (most
significant first) + 8 filler bytes; TEA (32 cycles) on bytes 0-7 as two
little-endian words, keyed by k0..k3 = w, rol(w,8), rol(w,16), rol(w,24)
where w = bytes of the zero-padded 16-byte secret XOR-folded into 4 bytes
(little-endian); key text = each of the 16 bytes as hex, low nibble first.
"""

import argparse
import datetime
import math
import subprocess
import sys
import unittest
import urllib.parse

MASK = 0xFFFFFFFF
DELTA = 0x9E3779B9
SECRET = "Ab3dE7g"
TOOL = None


def rol(w, n):
    return ((w << n) | (w >> (32 - n))) & MASK


def key_words(secret):
    block = secret.encode("ascii").ljust(16, b"\0")
    acc = bytearray(4)
    for i, b in enumerate(block):
        acc[i % 4] ^= b
    w = int.from_bytes(acc, "little")
    return [w, rol(w, 8), rol(w, 16), rol(w, 24)]


def tea_encipher(v0, v1, k):
    s = 0
    for _ in range(32):
        s = (s + DELTA) & MASK
        v0 = (v0 + ((((v1 << 4) & MASK) + k[0]) ^ ((v1 + s) & MASK) ^ ((v1 >> 5) + k[1]))) & MASK
        v1 = (v1 + ((((v0 << 4) & MASK) + k[2]) ^ ((v0 + s) & MASK) ^ ((v0 >> 5) + k[3]))) & MASK
    return v0, v1


def tea_decipher(v0, v1, k):
    s = (DELTA * 32) & MASK
    for _ in range(32):
        v1 = (v1 - ((((v0 << 4) & MASK) + k[2]) ^ ((v0 + s) & MASK) ^ ((v0 >> 5) + k[3]))) & MASK
        v0 = (v0 - ((((v1 << 4) & MASK) + k[0]) ^ ((v1 + s) & MASK) ^ ((v1 >> 5) + k[1]))) & MASK
        s = (s - DELTA) & MASK
    return v0, v1


def key_to_bytes(key):
    assert len(key) == 32, key
    out = bytearray()
    for i in range(0, 32, 2):
        low, high = int(key[i], 16), int(key[i + 1], 16)
        out.append(high << 4 | low)
    return bytes(out)


def bytes_to_key(data):
    digits = "0123456789abcdef"
    return "".join(digits[b & 15] + digits[b >> 4] for b in data)


def make_key(t, secret, filler):
    plain = ("%08x" % t).encode("ascii") + bytes(filler)
    v0, v1 = tea_encipher(int.from_bytes(plain[0:4], "little"), int.from_bytes(plain[4:8], "little"),
                          key_words(secret))
    return bytes_to_key(v0.to_bytes(4, "little") + v1.to_bytes(4, "little") + plain[8:])


def key_time(key, secret):
    """The time a key was made for (raises on a key that is not well-formed)."""
    data = key_to_bytes(key)
    v0, v1 = tea_decipher(int.from_bytes(data[0:4], "little"), int.from_bytes(data[4:8], "little"),
                          key_words(secret))
    text = (v0.to_bytes(4, "little") + v1.to_bytes(4, "little")).decode("ascii")
    assert all(c in "0123456789abcdef" for c in text), text
    return int(text, 16), data[8:]


def automation_date_seconds(date):
    """Seconds since 1970 (mod 2^32) of an automation date, fraction forward within the day."""
    whole = math.trunc(date)
    ms = round(abs(date - whole) * 86400000)
    moment = datetime.datetime(1899, 12, 30) + datetime.timedelta(days=whole, milliseconds=ms)
    seconds = (moment - datetime.datetime(1970, 1, 1)) // datetime.timedelta(seconds=1)
    return seconds % 2**32


def run_tool(*args):
    done = subprocess.run([TOOL, *map(str, args)], check=True, capture_output=True, text=True, timeout=60)
    return done.stdout.splitlines()


class AccessKeyTest(unittest.TestCase):
    def test_published_tea_vector(self):
        # Wheeler and Needham's first vector: zero key, zero block.
        self.assertEqual(tea_encipher(0, 0, [0, 0, 0, 0]), (0x41EA3A0A, 0x94BAA940))

    def test_keys_decipher_to_their_time(self):
        times = [0, 1, 0x7FFFFFFF, 0x80000000, MASK, 1797154293, 1797154293]
        lines = run_tool("keys", SECRET, *times)
        self.assertEqual(len(lines), len(times))
        keys = []
        for t, line in zip(times, lines):
            shown_t, key = line.split()
            self.assertEqual(int(shown_t), t)
            self.assertRegex(key, r"^[0-9a-f]{32}$")
            got, filler = key_time(key, SECRET)
            self.assertEqual(got, t)
            self.assertEqual(make_key(t, SECRET, filler), key)
            keys.append(key)
        # The same time twice: same enciphered half, different filler.
        self.assertEqual(keys[-1][:16], keys[-2][:16])
        self.assertNotEqual(keys[-1][16:], keys[-2][16:])

    def test_key_does_not_decipher_with_another_secret(self):
        (line,) = run_tool("keys", SECRET, 1797154293)
        key = line.split()[1]
        other = "Ab3dE7h"
        try:
            got, _ = key_time(key, other)
        except (AssertionError, UnicodeDecodeError):
            return
        self.assertNotEqual(got, 1797154293)

    def test_fixed_filler_vectors(self):
        # The C++ tests hold these same vectors; both sides must agree.
        for line in run_tool("fixed", SECRET):
            t, filler_hex, key = line.split()
            self.assertEqual(make_key(int(t), SECRET, bytes.fromhex(filler_hex)), key)

    def check_address(self, date, port, index):
        request, plain = run_tool("url", SECRET, repr(date), port, index)
        self.assertEqual(plain, "http://cdn.example.test/%d/title one.mp4" % index)
        if port:
            encoded, rest = request.split("&", 1)
            self.assertEqual(rest, "BWType=3&level=1&vip=1&vipchannel=7")
            content = urllib.parse.unquote_plus(encoded)
        else:
            content = request
        base, query = content.split("?", 1)
        self.assertEqual(base, plain)
        params = urllib.parse.parse_qs(query)
        self.assertEqual(params["k"], ["kv"])
        self.assertEqual(params["type"], ["tv"])
        self.assertEqual(params["vvid"], ["vv"])
        got, _ = key_time(params["key"][0], SECRET)
        expected = automation_date_seconds(date)
        # The tool asks for the address right after it supplies the server time.
        self.assertIn((got - expected) % 2**32, (0, 1))

    def test_segment_addresses_carry_keys_of_the_server_time(self):
        for date in (46369.39690972222, 25569.5, 0.0, -1.25):
            for port in (0, 8888):
                for index in (0, 12):
                    with self.subTest(date=date, port=port, index=index):
                        self.check_address(date, port, index)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    options, rest = parser.parse_known_args()
    TOOL = options.tool
    unittest.main(argv=[sys.argv[0], *rest])
