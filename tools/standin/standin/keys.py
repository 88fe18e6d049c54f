"""The content network's access key: TEA over the access secret, the
low-nibble-first hexadecimal form and the time window check."""

import os
import struct

MASK32 = 0xFFFFFFFF
TEA_DELTA = 0x9E3779B9
DEFAULT_KEY_WINDOW = 300


def secret_block(secret):
    """16 bytes: the first seven bytes of the access secret, then zeros."""
    raw = secret.encode("ascii") if isinstance(secret, str) else bytes(secret)
    raw = raw[:7]
    return raw + bytes(16 - len(raw))


def xor_fold(data):
    acc = [0, 0, 0, 0]
    for i, b in enumerate(data):
        acc[i % 4] ^= b
    return acc[0] | (acc[1] << 8) | (acc[2] << 16) | (acc[3] << 24)


def _rotl32(w, n):
    return ((w << n) | (w >> (32 - n))) & MASK32


def key_words(secret):
    """The four TEA key words derived from the access secret: the XOR fold of
    the secret block and that word rotated left by 8, 16 and 24 bits."""
    w = xor_fold(secret_block(secret))
    return (w, _rotl32(w, 8), _rotl32(w, 16), _rotl32(w, 24))


def tea_decipher(v0, v1, k):
    """Standard TEA deciphering, 32 cycles, unsigned 32-bit arithmetic."""
    s = (TEA_DELTA * 32) & MASK32
    for _ in range(32):
        v1 = (v1 - ((((v0 << 4) & MASK32) + k[2]) ^ (v0 + s) ^ ((v0 >> 5) + k[3]))) & MASK32
        v0 = (v0 - ((((v1 << 4) & MASK32) + k[0]) ^ (v1 + s) ^ ((v1 >> 5) + k[1]))) & MASK32
        s = (s - TEA_DELTA) & MASK32
    return v0, v1


def tea_encipher(v0, v1, k):
    """Standard TEA enciphering; only for convenience URLs (see /play)."""
    s = 0
    for _ in range(32):
        s = (s + TEA_DELTA) & MASK32
        v0 = (v0 + ((((v1 << 4) & MASK32) + k[0]) ^ (v1 + s) ^ ((v1 >> 5) + k[1]))) & MASK32
        v1 = (v1 + ((((v0 << 4) & MASK32) + k[2]) ^ (v0 + s) ^ ((v0 >> 5) + k[3]))) & MASK32
    return v0, v1


_LOWER_HEX = "0123456789abcdef"


def hex_low_first_decode(text):
    """Inverse of the key's byte-to-hex form: each byte is two lowercase hex
    digits, the low nibble first. Returns None for anything else."""
    if len(text) % 2 or any(c not in _LOWER_HEX for c in text):
        return None
    return bytes(int(text[i + 1], 16) << 4 | int(text[i], 16)
                 for i in range(0, len(text), 2))


def hex_low_first_encode(data):
    return "".join(_LOWER_HEX[b & 15] + _LOWER_HEX[b >> 4] for b in data)


def make_access_key(secret, t, filler=None):
    """Builds an access key for time t (convenience URLs only; the tests
    compute their keys with their own code)."""
    block = bytearray(("%08x" % (t & MASK32)).encode("ascii") + bytes(8))
    if filler is None:
        filler = os.urandom(8)
    for i in range(8, 16):
        block[i] = filler[i - 8]
    v0, v1 = struct.unpack_from("<II", block, 0)
    v0, v1 = tea_encipher(v0, v1, key_words(secret))
    struct.pack_into("<II", block, 0, v0, v1)
    return hex_low_first_encode(block)


class KeyCheck:
    """The content network's check of an access key: 32 lowercase hex
    characters that decipher to eight lowercase hex digits of a server time
    within +/- window seconds of the stand-in's clock (32-bit wrap-aware)."""

    def __init__(self, secret, window=DEFAULT_KEY_WINDOW):
        self.words = key_words(secret)
        self.window = window

    def key_time(self, key):
        """The time a key carries, or (None, reason)."""
        if key is None:
            return None, "no key"
        if len(key) != 32:
            return None, "key is not 32 characters"
        raw = hex_low_first_decode(key)
        if raw is None:
            return None, "key is not lowercase hexadecimal"
        v0, v1 = struct.unpack_from("<II", raw, 0)
        v0, v1 = tea_decipher(v0, v1, self.words)
        text = struct.pack("<II", v0, v1)
        if any(c not in _LOWER_HEX.encode() for c in text):
            return None, "key does not decipher to a time (wrong secret?)"
        return int(text, 16), ""

    def check(self, key, now):
        t, reason = self.key_time(key)
        if t is None:
            return False, reason
        diff = (t - (int(now) & MASK32)) & MASK32
        if diff >= 0x80000000:
            diff -= 0x100000000
        if abs(diff) > self.window:
            return False, "key time %d is %+d s from the server clock" % (t, diff)
        return True, ""
