#!/usr/bin/env python3
"""Stand-in for the local accelerator service (RUVO), the content network and
the peer window, for tests, benchmarks and the demo of the download component.

One process serves four endpoints:

* the content network (HTTP): segment i of title F at /<i>/<F>?k=..&type=..
  &vvid=..&key=.. when the access key is valid, and every file under the titles
  directory by its relative path (plain links), both with Range;
* the accelerator API (HTTP on 127.0.0.1): /ruvoplaybyopen (head-only and Range
  form) and /ruvodownloadbyurl; it decodes the url parameter and fetches the
  bytes from the content network over real HTTP;
* the peer window: an abstract-namespace Unix stream socket (default name
  "MeshKeeper_XXXX") that answers message 1233 with the accelerator's port;
* a control endpoint (HTTP): play information, request record, fault injection.

Standard library only, and deliberately independent of the component's code:
it has its own percent-decoding, its own TEA and its own key check, so that it
checks the component rather than repeating it. See README.md beside this file.
"""

import argparse
import base64
import errno
import hashlib
import json
import os
import re
import select
import signal
import socket
import struct
import sys
import threading
import time

MASK32 = 0xFFFFFFFF
TEA_DELTA = 0x9E3779B9

DEFAULT_PEER_NAME = "MeshKeeper_XXXX"
PEER_PORT_MESSAGE = 1233
DEFAULT_KEY_WINDOW = 300
SECRET_ENV = "LMVOD_ACCESS_SECRET"
HEAD_LIMIT = 64 * 1024
CHUNK = 1024 * 1024
BWTYPE = 1
TITLE_TYPE = "mp4"

SERVERS = ("ruvo", "cdn", "peer")


# --------------------------------------------------------------------------
# Text helpers

_HEX_DIGITS = b"0123456789abcdefABCDEF"


def percent_decode(data, plus_as_space=True):
    """Decodes %XX escapes (and '+' as a space in query values) into bytes.

    A '%' that is not followed by two hexadecimal digits stays as it is."""
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    out = bytearray()
    i = 0
    n = len(data)
    while i < n:
        c = data[i]
        if (c == 0x25 and i + 2 < n
                and data[i + 1] in _HEX_DIGITS and data[i + 2] in _HEX_DIGITS):
            out.append(int(data[i + 1:i + 3], 16))
            i += 3
        elif c == 0x2B and plus_as_space:
            out.append(0x20)
            i += 1
        else:
            out.append(c)
            i += 1
    return bytes(out)


def parse_query(query):
    """Splits a raw query (bytes) into an ordered list of (name, value bytes).

    Names are decoded to text (latin-1, one character per byte); values stay
    bytes after percent-decoding."""
    pairs = []
    if not query:
        return pairs
    for part in query.split(b"&"):
        if not part:
            continue
        name, sep, value = part.partition(b"=")
        pairs.append((percent_decode(name).decode("latin-1"), percent_decode(value)))
    return pairs


def query_dict(pairs):
    """First occurrence of every name wins."""
    result = {}
    for name, value in pairs:
        result.setdefault(name, value)
    return result


def encode_request_target(raw):
    """Makes bytes safe for a request line: escapes control bytes, blanks,
    '#' and bytes from 0x7f up; keeps '%' escapes already present."""
    out = bytearray()
    for c in raw:
        if c <= 0x20 or c >= 0x7F or c == 0x23:
            out += b"%%%02X" % c
        else:
            out.append(c)
    return bytes(out)


def _percent_encode(text, keep):
    """Percent-encoding of the UTF-8 form: ASCII letters, digits and the
    bytes in keep stay, white space becomes '+', every other byte %XX."""
    out = []
    for c in text.encode("utf-8"):
        if (0x30 <= c <= 0x39) or (0x41 <= c <= 0x5A) or (0x61 <= c <= 0x7A) or c in keep:
            out.append(chr(c))
        elif c in b" \t\n\v\f\r":
            out.append("+")
        else:
            out.append("%%%02X" % c)
    return "".join(out)


def url_encode_all(text):
    """Keeps only ASCII letters and digits (the accelerator form of a segment
    URL). Used only to build convenience URLs for people and demos."""
    return _percent_encode(text, b"")


def url_encode_keep_marks(text):
    """Also keeps '-', '_' and '.' (the encoding of a plain link sent to
    /ruvodownloadbyurl). Convenience URLs only."""
    return _percent_encode(text, b"-_.")


# --------------------------------------------------------------------------
# Access key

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


# --------------------------------------------------------------------------
# Titles

def mp4_head_length(path):
    """Bytes from the start of the file up to the first media byte: every
    top-level box before the first mdat box plus the mdat box header (8, or
    16 with a 64-bit size). None when the file has no mdat box."""
    try:
        with open(path, "rb") as f:
            size_total = os.fstat(f.fileno()).st_size
            offset = 0
            while offset + 8 <= size_total:
                f.seek(offset)
                hdr = f.read(16)
                if len(hdr) < 8:
                    return None
                size, kind = struct.unpack(">I4s", hdr[:8])
                header = 8
                if size == 1:
                    if len(hdr) < 16:
                        return None
                    size = struct.unpack(">Q", hdr[8:16])[0]
                    header = 16
                elif size == 0:
                    size = size_total - offset
                if kind == b"mdat":
                    return offset + header
                if size < header:
                    return None
                offset += size
    except OSError:
        return None
    return None


_head_cache = {}
_head_cache_lock = threading.Lock()


def cached_head_length(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    sig = (path, st.st_size, st.st_mtime_ns)
    with _head_cache_lock:
        if sig in _head_cache:
            return _head_cache[sig]
    value = mp4_head_length(path)
    with _head_cache_lock:
        _head_cache[sig] = value
    return value


def title_params(name):
    """The identifiers the host would receive for a title (k, type, vvid),
    derived from its name so that they are stable across runs."""
    digest = hashlib.sha1(name.encode("utf-8")).hexdigest()
    return {"k": digest[:16], "type": TITLE_TYPE, "vvid": digest[16:40]}


class TitleStore:
    """Titles laid out as ROOT/<F>/segments/<i>.mp4 (i = 0, 1, ... without
    padding) and ROOT/<F>/source.mp4."""

    def __init__(self, root):
        self.root = os.path.realpath(root)

    def title_dir(self, name):
        if not name or "/" in name or "\0" in name or name in (".", ".."):
            return None
        path = os.path.join(self.root, name)
        if os.path.isdir(os.path.join(path, "segments")):
            return path
        return None

    def titles(self):
        try:
            names = sorted(os.listdir(self.root))
        except OSError:
            return []
        return [n for n in names if self.title_dir(n)]

    def segment_path(self, name, index):
        d = self.title_dir(name)
        if d is None:
            return None
        path = os.path.join(d, "segments", "%d.mp4" % index)
        return path if os.path.isfile(path) else None

    def segments(self, name):
        """[(index, path, size, head length)] for 0, 1, ... up to the first gap."""
        result = []
        i = 0
        while True:
            path = self.segment_path(name, i)
            if path is None:
                return result
            result.append((i, path, os.path.getsize(path), cached_head_length(path)))
            i += 1

    def plain_file(self, rel):
        """A regular file under the root by its relative path, or None."""
        if "\0" in rel:
            return None
        path = os.path.realpath(os.path.join(self.root, rel.lstrip("/")))
        if not path.startswith(self.root + os.sep) or not os.path.isfile(path):
            return None
        return path


# --------------------------------------------------------------------------
# Faults

FAULT_KINDS = {
    "ignore_range": {},
    "close_after": {"bytes": 0},
    "keep_open": {"seconds": 30.0},
    "stall": {"seconds": 30.0, "after_bytes": 0, "before_head": False},
    "rate": {"bytes_per_second": 1024 * 1024},
    "status": {"status": 404},
    "no_status_line": {},
    "no_content_length": {},
    "wrong_content_range": {"content_range": None},
    "bad_key": {},
}
REQUEST_KINDS = {"ruvo": ("headonly", "play", "download"), "cdn": ("segment", "file")}


class FaultError(ValueError):
    pass


class FaultTable:
    """Faults set by tests; each applies to the matching requests of one
    server, a given number of times or until reset."""

    def __init__(self):
        self.lock = threading.Lock()
        self.faults = []
        self.next_id = 1

    def add(self, params):
        if not isinstance(params, dict):
            raise FaultError("a fault is a JSON object")
        kind = params.get("kind")
        if kind not in FAULT_KINDS:
            raise FaultError("unknown fault kind %r" % (kind,))
        target = params.get("target", "ruvo")
        if target not in REQUEST_KINDS:
            raise FaultError("target must be 'ruvo' or 'cdn'")
        match = params.get("match")
        if isinstance(match, str):
            match = [match]
        if match is not None:
            if not isinstance(match, list) or any(m not in REQUEST_KINDS[target] for m in match):
                raise FaultError("match for %s must be among %s" % (target, REQUEST_KINDS[target]))
        times = params.get("times")
        if times is not None and (not isinstance(times, int) or times < 1):
            raise FaultError("times must be a positive integer")
        segment = params.get("segment")
        if segment is not None and not isinstance(segment, int):
            raise FaultError("segment must be an integer")
        fault = {"kind": kind, "target": target, "match": match, "segment": segment,
                 "times": times}
        for name, default in FAULT_KINDS[kind].items():
            value = params.get(name, default)
            if default is not None and not isinstance(value, type(default)) and not (
                    isinstance(default, float) and isinstance(value, int)):
                raise FaultError("%s must be %s" % (name, type(default).__name__))
            if default is None and value is not None and not isinstance(value, str):
                raise FaultError("%s must be a text" % name)
            fault[name] = value
        unknown = set(params) - set(fault)
        if unknown:
            raise FaultError("unknown fields %s" % sorted(unknown))
        with self.lock:
            fault["id"] = self.next_id
            self.next_id += 1
            self.faults.append(fault)
        return dict(fault)

    def reset(self):
        with self.lock:
            self.faults = []

    def list(self):
        with self.lock:
            return [dict(f) for f in self.faults]

    def take(self, target, request_kind, segment):
        """The faults that apply to one request, by kind (first match wins),
        counting down their times."""
        chosen = {}
        with self.lock:
            for fault in list(self.faults):
                if fault["target"] != target or fault["kind"] in chosen:
                    continue
                if fault["match"] is not None and request_kind not in fault["match"]:
                    continue
                if fault["segment"] is not None and fault["segment"] != segment:
                    continue
                chosen[fault["kind"]] = dict(fault)
                if fault["times"] is not None:
                    fault["times"] -= 1
                    if fault["times"] <= 0:
                        self.faults.remove(fault)
        return chosen


# --------------------------------------------------------------------------
# Request record

class RequestLog:
    def __init__(self):
        self.lock = threading.Lock()
        self.entries = []
        self.seq = 0

    def add(self, server, peer, raw, **fields):
        entry = {"server": server, "time": time.time(), "peer": peer,
                 "head": raw.decode("latin-1"),
                 "head_base64": base64.b64encode(raw).decode("ascii"),
                 "problems": [], "faults": [], "status": None,
                 "content_length": None, "body_bytes_sent": 0,
                 "client_closed": False, "done": False}
        entry.update(fields)
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.entries.append(entry)
        return entry

    def update(self, entry, **fields):
        with self.lock:
            entry.update(fields)

    def problem(self, entry, text):
        with self.lock:
            entry["problems"].append(text)

    def list(self, server=None):
        with self.lock:
            return [json.loads(json.dumps(e)) for e in self.entries
                    if server is None or e["server"] == server]

    def reset(self):
        with self.lock:
            self.entries = []


# --------------------------------------------------------------------------
# HTTP plumbing

class Request:
    def __init__(self, raw):
        self.raw = raw
        lines = raw[:-4].split(b"\r\n") if raw.endswith(b"\r\n\r\n") else raw.split(b"\r\n")
        self.request_line = lines[0]
        parts = lines[0].split(b" ")
        self.ok = len(parts) == 3
        self.method = parts[0].decode("latin-1") if parts else ""
        target = parts[1] if len(parts) > 1 else b""
        self.version = parts[2].decode("latin-1") if len(parts) > 2 else ""
        self.target = target
        raw_path, _, self.raw_query = target.partition(b"?")
        self.raw_path = raw_path
        self.path_bytes = percent_decode(raw_path, plus_as_space=False)
        self.path = self.path_bytes.decode("utf-8", "surrogateescape")
        self.query = parse_query(self.raw_query)
        self.params = query_dict(self.query)
        self.header_lines = lines[1:]
        self.headers = []
        for line in self.header_lines:
            name, sep, value = line.partition(b":")
            if sep:
                self.headers.append((name.strip().decode("latin-1"),
                                     value.strip().decode("latin-1")))

    def header(self, name):
        name = name.lower()
        for n, v in self.headers:
            if n.lower() == name:
                return v
        return None


def read_head(sock, limit=HEAD_LIMIT):
    """Reads up to the blank line. Returns (head, extra bytes) or (partial
    bytes, None) when the peer ends first or the head passes the limit."""
    data = b""
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            return data[:end + 4], data[end + 4:]
        if len(data) > limit:
            return data, None
        try:
            chunk = sock.recv(65536)
        except OSError:
            return data, None
        if not chunk:
            return data, None
        data += chunk


def parse_range(value, size):
    """(start, end inclusive) for a single 'bytes=' range, 'ignore' for a
    header to be ignored, 'unsatisfiable' for one beyond the file."""
    if value is None or size == 0:
        return "ignore"
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", value)
    if not m or (not m.group(1) and not m.group(2)):
        return "ignore"
    if not m.group(1):
        n = int(m.group(2))
        if n == 0:
            return "unsatisfiable"
        return (max(0, size - n), size - 1)
    start = int(m.group(1))
    end = int(m.group(2)) if m.group(2) else size - 1
    if start >= size:
        return "unsatisfiable"
    if end < start:
        return "ignore"
    return (start, min(end, size - 1))


def _set_send_timeout(sock, seconds):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", seconds, 0))
    except OSError:
        pass


def _set_recv_timeout(sock, seconds):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, struct.pack("ll", seconds, 0))
    except OSError:
        pass


class ClientGone(Exception):
    pass


class FileSource:
    def __init__(self, fd, offset):
        self.fd = fd
        self.offset = offset

    def send(self, sock, n):
        k = os.sendfile(sock.fileno(), self.fd, self.offset, n)
        self.offset += k
        return k


class SocketSource:
    """Relays an upstream socket, zero-copy through a pipe where the kernel
    allows, else through a buffer."""

    def __init__(self, upstream, prebuffer):
        self.up = upstream
        self.pre = prebuffer
        self.pipe = None
        self.buf = None

    def send(self, sock, n):
        if self.pre:
            part = self.pre[:n]
            sock.sendall(part)
            self.pre = self.pre[len(part):]
            return len(part)
        if self.buf is None and hasattr(os, "splice"):
            try:
                if self.pipe is None:
                    self.pipe = os.pipe()
                    try:
                        import fcntl
                        fcntl.fcntl(self.pipe[1], getattr(fcntl, "F_SETPIPE_SZ", 1031), CHUNK)
                    except OSError:
                        pass
                moved = os.splice(self.up.fileno(), self.pipe[1], n)
                if moved == 0:
                    return 0
                left = moved
                while left:
                    left -= os.splice(self.pipe[0], sock.fileno(), left)
                return moved
            except OSError as e:
                if e.errno not in (errno.EINVAL, errno.ENOSYS) or self.pipe is None:
                    raise
                self.buf = bytearray(CHUNK)
        if self.buf is None:
            self.buf = bytearray(CHUNK)
        view = memoryview(self.buf)[:min(n, CHUNK)]
        got = self.up.recv_into(view)
        if got:
            sock.sendall(view[:got])
        return got

    def close(self):
        if self.pipe:
            os.close(self.pipe[0])
            os.close(self.pipe[1])
            self.pipe = None


class Answer:
    """Writes one response on a connection, applying the faults that were
    chosen for the request, and keeps the request record up to date."""

    def __init__(self, server, sock, entry, faults):
        self.server = server
        self.sock = sock
        self.entry = entry
        self.faults = faults
        self.log = server.requests
        self.sent = 0
        self.log.update(entry, faults=sorted(faults))

    def wait(self, seconds):
        """Waits, returning early when the client closes or the stand-in
        stops. Returns False when the client has gone."""
        deadline = time.monotonic() + seconds
        poller = select.poll()
        poller.register(self.sock, select.POLLIN)
        while not self.server.stopping.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return True
            try:
                if poller.poll(int(min(left, 0.05) * 1000) + 1):
                    if not self.sock.recv(65536, socket.MSG_PEEK):
                        return False
                    self.sock.recv(65536)
            except OSError:
                return False
        return False

    def head(self, status, reason, headers):
        """headers: list of (name, value); Content-Length and Content-Range
        are altered by faults here."""
        stall = self.faults.get("stall")
        if stall and stall["before_head"]:
            if not self.wait(stall["seconds"]):
                raise ClientGone()
        lines = []
        if "no_status_line" not in self.faults:
            lines.append("HTTP/1.1 %d %s" % (status, reason))
        for name, value in headers:
            if name == "Content-Length" and "no_content_length" in self.faults:
                continue
            lines.append("%s: %s" % (name, value))
        data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        cl = dict(headers).get("Content-Length")
        self.log.update(self.entry, status=status,
                        content_length=int(cl) if cl is not None else None,
                        response_head=data.decode("latin-1"))
        try:
            self.sock.sendall(data)
        except OSError:
            self.log.update(self.entry, client_closed=True)
            raise ClientGone()

    def simple(self, status, reason, text):
        body = (text + "\n").encode("utf-8")
        self.head(status, reason, [("Content-Type", "text/plain; charset=utf-8"),
                                   ("Content-Length", str(len(body))),
                                   ("Connection", "close")])
        try:
            self.sock.sendall(body)
            self.sent += len(body)
        except OSError:
            self.log.update(self.entry, client_closed=True)
            raise ClientGone()
        self.log.update(self.entry, body_bytes_sent=self.sent)

    def body(self, source, count):
        """Sends count bytes from source (None: until the source ends)."""
        close_after = self.faults.get("close_after")
        limit = close_after["bytes"] if close_after else None
        stall = self.faults.get("stall")
        stall_at = stall["after_bytes"] if stall and not stall["before_head"] else None
        rate = self.faults.get("rate")
        per_second = max(1, rate["bytes_per_second"]) if rate else None
        started = time.monotonic()
        sent = 0
        try:
            while count is None or sent < count:
                if stall_at is not None and sent >= stall_at:
                    stall_at = None
                    # The record shows where the answer stands while it is
                    # held, so that a test can act at a known byte.
                    self.log.update(self.entry, body_bytes_sent=sent, stalled=True)
                    if not self.wait(stall["seconds"]):
                        raise ClientGone()
                if limit is not None and sent >= limit:
                    self.log.update(self.entry, body_bytes_sent=sent, closed_early=True)
                    return False
                n = CHUNK if count is None else min(CHUNK, count - sent)
                if limit is not None:
                    n = min(n, limit - sent)
                if stall_at is not None:
                    n = min(n, stall_at - sent)
                if per_second is not None:
                    n = min(n, max(1, per_second // 20))
                k = source.send(self.sock, n)
                if k == 0:
                    break
                sent += k
                self.sent = sent
                if per_second is not None:
                    due = started + sent / per_second
                    delay = due - time.monotonic()
                    if delay > 0 and not self.wait(delay):
                        raise ClientGone()
        except (BrokenPipeError, ConnectionResetError, ClientGone):
            self.log.update(self.entry, body_bytes_sent=sent, client_closed=True)
            return False
        except OSError as e:
            self.log.update(self.entry, body_bytes_sent=sent, client_closed=True,
                            error=str(e))
            return False
        self.log.update(self.entry, body_bytes_sent=sent)
        if count is not None and sent < count:
            self.log.update(self.entry, closed_early=True)
        return True

    def finish(self):
        keep = self.faults.get("keep_open")
        if keep:
            self.wait(keep["seconds"])
        self.log.update(self.entry, done=True)


def http_listener(bind, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((bind, port))
    sock.listen(128)
    return sock


# --------------------------------------------------------------------------
# The stand-in

RUVO_LINE = {
    "headonly": re.compile(
        rb"GET /ruvoplaybyopen\?url=(?:[A-Za-z0-9+]|%[0-9A-F]{2})+"
        rb"&BWType=-?\d+&level=1&vip=-?\d+&vipchannel=-?\d+"
        rb"&headonly=1&headlength=-?\d+&source=7 HTTP/1\.1"),
    "play": re.compile(
        rb"GET /ruvoplaybyopen\?url=(?:[A-Za-z0-9+]|%[0-9A-F]{2})+"
        rb"&BWType=-?\d+&level=1&vip=-?\d+&vipchannel=-?\d+"
        rb"&headlength=-?\d+&autoclose=false&source=7 HTTP/1\.1"),
    "download": re.compile(
        rb"GET /ruvodownloadbyurl\?url=(?:[A-Za-z0-9+._-]|%[0-9A-F]{2})+"
        rb"&autoclose=false&source=7 HTTP/1\.1"),
}
CONTENT_URL = re.compile(
    r"http://(?P<host>[^/?#]+)/(?P<index>\d+)/(?P<name>[^?]*)"
    r"\?k=(?P<k>[^&]*)&type=(?P<type>[^&]*)&vvid=(?P<vvid>[^&]*)&key=(?P<key>[0-9a-f]{32})")


class StandIn:
    def __init__(self, titles, secret, cdn_port=0, ruvo_port=0, control_port=0,
                 cdn_bind="127.0.0.1", server_host=None, key_window=DEFAULT_KEY_WINDOW,
                 peer_name=DEFAULT_PEER_NAME, allow_upstream=(), strict=False,
                 verbose=False):
        if not secret:
            raise ValueError("an access secret is needed (--secret or %s)" % SECRET_ENV)
        self.store = TitleStore(titles)
        self.secret = secret
        self.keys = KeyCheck(secret, key_window)
        self.faults = FaultTable()
        self.requests = RequestLog()
        self.strict = strict
        self.verbose = verbose
        self.clock_offset = 0.0
        self.peer_settings = {}
        self.stopping = threading.Event()
        self.threads = []
        self.conn_lock = threading.Lock()
        self.connections = set()

        self.cdn_sock = http_listener(cdn_bind, cdn_port)
        self.ruvo_sock = http_listener("127.0.0.1", ruvo_port)
        self.control_sock = http_listener("127.0.0.1", control_port)
        self.cdn_port = self.cdn_sock.getsockname()[1]
        self.ruvo_port = self.ruvo_sock.getsockname()[1]
        self.control_port = self.control_sock.getsockname()[1]
        self.server_host = server_host or "127.0.0.1:%d" % self.cdn_port
        self.upstream_allowed = {self.server_host.lower(), "127.0.0.1:%d" % self.cdn_port,
                                 "localhost:%d" % self.cdn_port}
        for item in allow_upstream:
            self.upstream_allowed.add(item.lower())
        self.peer_name = peer_name
        self.peer_sock = None
        if peer_name:
            self.peer_sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.peer_sock.bind("\0" + peer_name)
            except OSError as e:
                self.close_listeners()
                raise OSError(e.errno, "peer window name %r: %s" % (peer_name, e.strerror))
            self.peer_sock.listen(16)

    # ---- life cycle

    def now(self):
        return time.time() + self.clock_offset

    def ports(self):
        return {"cdn": self.cdn_port, "ruvo": self.ruvo_port, "control": self.control_port,
                "server_host": self.server_host, "peer_name": self.peer_name,
                "pid": os.getpid()}

    def start(self):
        for sock, handler in ((self.cdn_sock, self.handle_cdn),
                              (self.ruvo_sock, self.handle_ruvo),
                              (self.control_sock, self.handle_control)):
            self._spawn(self._accept_loop, sock, handler)
        if self.peer_sock:
            self._spawn(self._accept_loop, self.peer_sock, self.handle_peer)
        return self

    def _spawn(self, fn, *args):
        t = threading.Thread(target=fn, args=args, daemon=True)
        t.start()
        self.threads.append(t)

    def close_listeners(self):
        for sock in (self.cdn_sock, self.ruvo_sock, self.control_sock, self.peer_sock):
            if sock is not None:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()

    def stop(self):
        self.stopping.set()
        self.close_listeners()
        with self.conn_lock:
            conns = list(self.connections)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self.threads:
            t.join(2)

    def reset(self):
        self.faults.reset()
        self.requests.reset()
        self.peer_settings = {}
        self.clock_offset = 0.0

    def _accept_loop(self, listener, handler):
        while not self.stopping.is_set():
            try:
                conn, addr = listener.accept()
            except OSError:
                if self.stopping.is_set():
                    return
                time.sleep(0.01)
                continue
            threading.Thread(target=self._serve, args=(conn, addr, handler), daemon=True).start()

    def _serve(self, conn, addr, handler):
        with self.conn_lock:
            self.connections.add(conn)
        try:
            handler(conn, addr)
        except Exception as e:  # a broken connection must never stop the stand-in
            if self.verbose:
                print("standin: %s: %r" % (handler.__name__, e), file=sys.stderr)
        finally:
            with self.conn_lock:
                self.connections.discard(conn)
            try:
                conn.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            conn.close()

    def _peer_text(self, addr):
        if isinstance(addr, tuple):
            return "%s:%d" % addr[:2]
        return "unix"

    def _read_request(self, conn, addr, server):
        conn.settimeout(10)
        raw, extra = read_head(conn)
        conn.settimeout(None)
        _set_send_timeout(conn, 120)
        if extra is None:
            if raw:
                self.requests.add(server, self._peer_text(addr), raw, incomplete=True)
            return None, None
        req = Request(raw)
        entry = self.requests.add(server, self._peer_text(addr), raw,
                                  method=req.method,
                                  target=req.target.decode("latin-1"), kind=None,
                                  segment=None)
        if self.verbose:
            print("standin %s: %s" % (server, req.request_line.decode("latin-1")),
                  file=sys.stderr)
        return req, entry

    # ---- content network

    def handle_cdn(self, conn, addr):
        req, entry = self._read_request(conn, addr, "cdn")
        if req is None:
            return
        segment = None
        title = None
        m = re.fullmatch(r"/(\d+)/(.+)", req.path)
        if m and self.store.title_dir(m.group(2)):
            segment = int(m.group(1))
            title = m.group(2)
            kind = "segment"
        else:
            kind = "file"
        self.requests.update(entry, kind=kind, segment=segment, title=title)
        faults = self.faults.take("cdn", kind, segment)
        ans = Answer(self, conn, entry, faults)
        try:
            if req.method not in ("GET", "HEAD") or not req.ok:
                ans.simple(405, "Method Not Allowed", "GET or HEAD only")
                return
            if "status" in faults:
                code = faults["status"]["status"]
                ans.simple(code, "Injected", "injected status %d" % code)
                return
            if kind == "segment":
                ok, reason = self._check_segment_query(req.params, title, "bad_key" in faults)
                if not ok:
                    self.requests.update(entry, refused=reason)
                    ans.simple(403, "Forbidden", "forbidden: " + reason)
                    return
                path = self.store.segment_path(title, segment)
            else:
                path = self.store.plain_file(req.path)
            if path is None:
                ans.simple(404, "Not Found", "not found")
                return
            self._send_file(ans, req, path, faults)
        except ClientGone:
            pass
        finally:
            ans.finish()

    def _check_segment_query(self, params, title, force_bad):
        if force_bad:
            return False, "bad key (injected)"
        expected = title_params(title)
        for name in ("k", "type", "vvid"):
            value = params.get(name)
            if value is None or value.decode("utf-8", "replace") != expected[name]:
                return False, "parameter %s does not match the title" % name
        key = params.get("key")
        return self.keys.check(key.decode("latin-1") if key is not None else None, self.now())

    def _send_file(self, ans, req, path, faults):
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            rng = "ignore" if "ignore_range" in faults else parse_range(req.header("Range"), size)
            if rng == "unsatisfiable":
                ans.head(416, "Range Not Satisfiable",
                         [("Content-Range", "bytes */%d" % size), ("Content-Length", "0"),
                          ("Connection", "close")])
                return
            headers = [("Content-Type", "video/mp4" if path.endswith(".mp4")
                        else "application/octet-stream")]
            if rng == "ignore":
                start, count, status, reason = 0, size, 200, "OK"
            else:
                start, count, status, reason = rng[0], rng[1] - rng[0] + 1, 206, "Partial Content"
            headers.append(("Content-Length", str(count)))
            content_range = None
            if status == 206:
                content_range = "bytes %d-%d/%d" % (start, start + count - 1, size)
            if "wrong_content_range" in faults:
                content_range = faults["wrong_content_range"]["content_range"] or \
                    "bytes %d-%d/%d" % (start + 1, start + count, size)
            if content_range:
                headers.append(("Content-Range", content_range))
            headers += [("Accept-Ranges", "bytes"), ("Connection", "close")]
            ans.head(status, reason, headers)
            if req.method == "HEAD":
                return
            ans.body(FileSource(f.fileno(), start), count)

    # ---- accelerator

    def _conformance(self, req, kind, entry):
        problems = []
        if not RUVO_LINE[kind].fullmatch(req.request_line):
            problems.append("request line differs from the %s form" % kind)
        expected = [b"Accept: */*", None, b"Host: 127.0.0.1:%d" % self.ruvo_port,
                    b"Connection: close", b"Cache-Control: no-cache"]
        if kind != "headonly":
            expected.append("range")
        expected.append("referer")
        lines = req.header_lines
        if len(lines) != len(expected):
            problems.append("%d header lines, expected %d" % (len(lines), len(expected)))
        for i, (want, got) in enumerate(zip(expected, lines)):
            if want is None:
                ok = got.startswith(b"User-Agent: ")
            elif want == "range":
                ok = re.fullmatch(rb"Range:bytes=\d+-", got) is not None
            elif want == "referer":
                ok = got.startswith(b"referer: ") and len(got) > len(b"referer: ")
            else:
                ok = got == want
            if not ok:
                problems.append("header line %d is %r" % (i + 2, got.decode("latin-1")))
        for p in problems:
            self.requests.problem(entry, p)
        return problems

    def handle_ruvo(self, conn, addr):
        req, entry = self._read_request(conn, addr, "ruvo")
        if req is None:
            return
        if req.path == "/ruvoplaybyopen":
            kind = "headonly" if req.params.get("headonly") == b"1" else "play"
        elif req.path == "/ruvodownloadbyurl":
            kind = "download"
        else:
            kind = None
        self.requests.update(entry, kind=kind)
        ans = Answer(self, conn, entry, {})
        try:
            if kind is None:
                ans.simple(404, "Not Found", "unknown accelerator request")
                return
            problems = self._conformance(req, kind, entry)
            if problems and self.strict:
                ans.simple(400, "Bad Request", "; ".join(problems))
                return
            url = req.params.get("url")
            if not url:
                ans.simple(400, "Bad Request", "no url parameter")
                return
            segment = None
            title = None
            self.requests.update(entry, url=url.decode("utf-8", "replace"))
            if kind != "download":
                m = CONTENT_URL.fullmatch(url.decode("utf-8", "surrogateescape"))
                if m is None:
                    self.requests.problem(entry, "url is not a content URL")
                else:
                    segment = int(m.group("index"))
                    title = m.group("name")
                    self._check_head_length(req, title, segment, entry)
            self.requests.update(entry, segment=segment, title=title)
            faults = self.faults.take("ruvo", kind, segment)
            ans = Answer(self, conn, entry, faults)
            if "status" in faults:
                code = faults["status"]["status"]
                ans.simple(code, "Injected", "injected status %d" % code)
                return
            self._relay(ans, req, kind, url, faults)
        except ClientGone:
            pass
        finally:
            ans.finish()

    def _check_head_length(self, req, title, segment, entry):
        text = req.params.get("headlength")
        path = self.store.segment_path(title, segment)
        if text is None or path is None:
            return
        actual = cached_head_length(path)
        if actual is not None and text != str(actual).encode():
            self.requests.problem(entry, "headlength %s differs from the segment's %d"
                                  % (text.decode("latin-1"), actual))

    def _relay(self, ans, req, kind, url, faults):
        m = re.fullmatch(rb"http://([^/?#]+)(/[^#]*)?", url)
        if m is None:
            ans.simple(400, "Bad Request", "url is not an http:// address")
            return
        hostport = m.group(1).decode("latin-1")
        target = m.group(2) or b"/"
        if hostport.lower() not in self.upstream_allowed:
            ans.simple(403, "Forbidden", "upstream %s is not allowed" % hostport)
            return
        host, sep, port = hostport.rpartition(":")
        if not sep or not port.isdigit():
            host, port = hostport, "80"
        start = 0
        if kind != "headonly" and "ignore_range" not in faults:
            m_range = re.fullmatch(r"\s*bytes\s*=\s*(\d+)\s*-\s*", req.header("Range") or "")
            if m_range:
                start = int(m_range.group(1))
        if "bad_key" in faults:
            target = re.sub(rb"([?&]key=)[^&]*", rb"\g<1>" + b"0" * 32, target)
        upstream_req = (b"GET " + encode_request_target(target) + b" HTTP/1.1\r\n"
                        b"Host: " + hostport.encode("latin-1") + b"\r\n"
                        b"User-Agent: lmvod-standin-accelerator\r\n")
        if start:
            upstream_req += b"Range: bytes=%d-\r\n" % start
        upstream_req += b"Connection: close\r\n\r\n"
        try:
            up = socket.create_connection((host, int(port)), timeout=10)
        except OSError as e:
            ans.simple(502, "Bad Gateway", "upstream %s: %s" % (hostport, e))
            return
        source = None
        try:
            up.sendall(upstream_req)
            raw, extra = read_head(up)
            up.settimeout(None)
            _set_recv_timeout(up, 30)
            status_line = raw.split(b"\r\n", 1)[0]
            sm = re.match(rb"HTTP/1\.[01] (\d{3})(?: (.*))?$", status_line)
            if extra is None or sm is None:
                ans.simple(502, "Bad Gateway", "upstream answered no HTTP head")
                return
            status = int(sm.group(1))
            up_head = Request(b"X / X\r\n" + raw.split(b"\r\n", 1)[1])
            length = up_head.header("Content-Length")
            length = int(length) if length and length.strip().isdigit() else None
            self.requests.update(ans.entry, upstream_status=status)
            if status not in (200, 206):
                body = extra[:length] if length is not None else extra
                ans.head(status, (sm.group(2) or b"").decode("latin-1"),
                         [("Content-Type", "text/plain"), ("Content-Length", str(len(body))),
                          ("Connection", "close")])
                try:
                    ans.sock.sendall(body)
                except OSError:
                    raise ClientGone()
                self.requests.update(ans.entry, body_bytes_sent=len(body))
                return
            headers = [("Content-Type", up_head.header("Content-Type") or "video/mp4")]
            if length is not None:
                headers.append(("Content-Length", str(length)))
            content_range = up_head.header("Content-Range") if status == 206 else None
            if "wrong_content_range" in faults:
                total = length or 0
                content_range = faults["wrong_content_range"]["content_range"] or \
                    "bytes %d-%d/%d" % (start + 1, start + total, start + total)
            if content_range:
                headers.append(("Content-Range", content_range))
            headers += [("Accept-Ranges", "bytes"), ("Connection", "close")]
            reason = "Partial Content" if status == 206 else "OK"
            ans.head(status, reason, headers)
            source = SocketSource(up, extra)
            ans.body(source, length)
        finally:
            if source:
                source.close()
            up.close()

    # ---- peer window

    def handle_peer(self, conn, addr):
        conn.settimeout(5)
        while True:
            data = b""
            while len(data) < 24:
                try:
                    chunk = conn.recv(24 - len(data))
                except OSError:
                    return
                if not chunk:
                    if data:
                        self.requests.add("peer", "unix", data, incomplete=True)
                    return
                data += chunk
            message, wparam, lparam = struct.unpack("<qqq", data)
            settings = dict(self.peer_settings)
            answer = self.ruvo_port if message == PEER_PORT_MESSAGE else 0
            if message == PEER_PORT_MESSAGE and settings.get("answer") is not None:
                answer = settings["answer"]
            entry = self.requests.add("peer", "unix", data, message=message, wparam=wparam,
                                      lparam=lparam, answer=None)
            delay = settings.get("delay", 0)
            if delay:
                deadline = time.monotonic() + delay
                while time.monotonic() < deadline and not self.stopping.is_set():
                    time.sleep(0.01)
            if settings.get("close"):
                self.requests.update(entry, done=True)
                return
            # Recorded before sending, so a test that has its answer sees it.
            self.requests.update(entry, answer=answer, done=True)
            try:
                conn.sendall(struct.pack("<q", answer))
            except OSError:
                self.requests.update(entry, client_closed=True)
                return

    # ---- control

    def play_info(self, name):
        segments = self.store.segments(name)
        if not segments:
            return None
        params = title_params(name)
        now = int(self.now())
        digest = hashlib.sha1(name.encode("utf-8")).hexdigest()
        records = []
        seg_info = []
        for index, path, size, head in segments:
            varid = "rid=%s%02d&seg=%d" % (digest[:14], index % 100, index)
            head_text = str(head if head is not None else 0)
            records.append("%s|%s|0|%d" % (varid, head_text, size))
            key = make_access_key(self.secret, now)
            content = "http://%s/%d/%s?k=%s&type=%s&vvid=%s&key=%s" % (
                self.server_host, index, name, params["k"], params["type"], params["vvid"], key)
            accel = "%s&BWType=%d&level=1&vip=0&vipchannel=0" % (url_encode_all(content), BWTYPE)
            base = "http://127.0.0.1:%d/ruvoplaybyopen?url=%s" % (self.ruvo_port, accel)
            seg_info.append({
                "index": index, "varid": varid, "head_length": head, "size": size,
                "content_url": content,
                "plain_address": "http://%s/%d/%s" % (self.server_host, index, name),
                "ruvo_headonly": "%s&headonly=1&headlength=%s&source=7" % (base, head_text),
                "ruvo_range": "%s&headlength=%s&autoclose=false&source=7" % (base, head_text),
            })
        info = {
            "title": name,
            "link": "lmvoddownload://" + name,
            "server_host": self.server_host,
            "server_time": now,
            "server_time_oadate": now / 86400.0 + 25569.0,
            "bwtype": BWTYPE,
            "segment_list": ";".join(records),
            "type": params["type"], "vvid": params["vvid"], "k": params["k"],
            "vipchannel": 0,
            "total_size": sum(s[2] for s in segments),
            "segments": seg_info,
        }
        source = os.path.join(self.store.root, name, "source.mp4")
        if os.path.isfile(source):
            plain = "http://%s/%s/source.mp4" % (self.server_host, name)
            info["source_url"] = plain
            info["source_size"] = os.path.getsize(source)
            info["ruvo_download"] = ("http://127.0.0.1:%d/ruvodownloadbyurl?url=%s"
                                     "&autoclose=false&source=7"
                                     % (self.ruvo_port, url_encode_keep_marks(plain)))
        return info

    def handle_control(self, conn, addr):
        conn.settimeout(10)
        raw, extra = read_head(conn)
        if extra is None:
            return
        req = Request(raw)
        length = req.header("Content-Length")
        body = extra
        if length and length.isdigit():
            while len(body) < int(length):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                body += chunk
        try:
            status, result = self.control(req.method, req.path, req.params, body)
        except FaultError as e:
            status, result = 400, {"error": str(e)}
        except ValueError as e:
            status, result = 400, {"error": "bad request: %s" % e}
        data = (json.dumps(result, indent=1) + "\n").encode("utf-8")
        reasons = {200: "OK", 400: "Bad Request", 404: "Not Found", 405: "Method Not Allowed"}
        head = ("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                "Connection: close\r\n\r\n" % (status, reasons.get(status, "X"), len(data)))
        conn.sendall(head.encode("latin-1") + data)

    def control(self, method, path, params, body):
        def param(name):
            value = params.get(name)
            return value.decode("utf-8") if value is not None else None

        def json_body():
            return json.loads(body.decode("utf-8")) if body.strip() else {}

        if method == "GET" and path in ("/", "/health"):
            return 200, {"ok": True}
        if method == "GET" and path == "/ports":
            return 200, self.ports()
        if method == "GET" and path == "/titles":
            return 200, {"titles": self.store.titles()}
        if method == "GET" and path.startswith("/play/"):
            info = self.play_info(path[len("/play/"):])
            if info is None:
                return 404, {"error": "no such title"}
            return 200, info
        if path == "/requests":
            if method == "GET":
                server = param("server")
                if server is not None and server not in SERVERS:
                    return 400, {"error": "server must be one of %s" % (SERVERS,)}
                return 200, {"requests": self.requests.list(server)}
            if method == "DELETE":
                self.requests.reset()
                return 200, {"ok": True}
        if method == "POST" and path == "/requests/reset":
            self.requests.reset()
            return 200, {"ok": True}
        if path == "/faults":
            if method == "GET":
                return 200, {"faults": self.faults.list()}
            if method == "POST":
                settings = json_body()
                settings_list = settings if isinstance(settings, list) else [settings]
                added = [self.faults.add(s) for s in settings_list]
                return 200, {"added": added, "faults": self.faults.list()}
            if method == "DELETE":
                self.faults.reset()
                return 200, {"ok": True}
        if method == "POST" and path == "/faults/reset":
            self.faults.reset()
            return 200, {"ok": True}
        if method == "POST" and path == "/peer":
            settings = json_body()
            if not isinstance(settings, dict) or set(settings) - {"answer", "delay", "close"}:
                raise ValueError("peer settings are answer, delay, close")
            answer = settings.get("answer")
            if answer is not None and (type(answer) is not int
                                       or not -2 ** 63 <= answer < 2 ** 63):
                raise ValueError("answer must be a 64-bit integer")
            if type(settings.get("delay", 0)) not in (int, float) or settings.get("delay", 0) < 0:
                raise ValueError("delay must be a number of seconds")
            if type(settings.get("close", False)) is not bool:
                raise ValueError("close must be true or false")
            self.peer_settings = settings
            return 200, {"peer": settings}
        if method == "POST" and path == "/peer/reset":
            self.peer_settings = {}
            return 200, {"ok": True}
        if path == "/clock":
            if method == "POST":
                settings = json_body()
                self.clock_offset = float(settings.get("offset", 0))
            return 200, {"offset": self.clock_offset, "server_time": int(self.now())}
        if method == "POST" and path == "/reset":
            self.reset()
            return 200, {"ok": True}
        return 404, {"error": "unknown control request %s %s" % (method, path)}


# --------------------------------------------------------------------------
# Command line

def write_ports_file(path, ports):
    tmp = path + ".tmp%d" % os.getpid()
    with open(tmp, "w") as f:
        json.dump(ports, f, indent=1)
        f.write("\n")
    os.replace(tmp, path)


def tie_to_parent():
    """Has the kernel send SIGTERM when the parent process ends (Linux), and
    tells whether the parent is already gone: a process orphaned before it
    got here has been handed to init, so its parent id no longer names the
    process that started it."""
    try:
        import ctypes
        pr_set_pdeathsig = 1
        ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        pass  # the poll in main() still notices a change of parent
    return os.getppid() == 1


def main(argv=None):
    parent = os.getppid()
    parser = argparse.ArgumentParser(
        description="Stand-in accelerator service, content network and peer window.")
    parser.add_argument("--titles", required=True, help="directory of titles")
    parser.add_argument("--secret", help="access secret (default: $%s)" % SECRET_ENV)
    parser.add_argument("--cdn-port", type=int, default=0)
    parser.add_argument("--ruvo-port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--cdn-bind", default="127.0.0.1",
                        help="address of the content network (default 127.0.0.1)")
    parser.add_argument("--server-host", help="content-network host:port given in play "
                        "information (default 127.0.0.1:<cdn port>)")
    parser.add_argument("--key-window", type=int, default=DEFAULT_KEY_WINDOW,
                        help="accepted key age either side of the clock, seconds")
    parser.add_argument("--peer-name", default=DEFAULT_PEER_NAME,
                        help="abstract socket name of the peer window")
    parser.add_argument("--no-peer", action="store_true", help="no peer window")
    parser.add_argument("--allow-upstream", action="append", default=[],
                        metavar="HOST:PORT", help="further hosts the accelerator may fetch from")
    parser.add_argument("--ports-file", help="write the chosen ports here as JSON")
    parser.add_argument("--strict", action="store_true",
                        help="answer 400 to accelerator requests that differ from the fixed forms")
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="stop when the process that started the stand-in ends")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args(argv)

    if args.exit_with_parent and tie_to_parent():
        return 0
    secret = args.secret or os.environ.get(SECRET_ENV, "")
    if not secret:
        parser.error("no access secret: give --secret or set %s" % SECRET_ENV)
    if not os.path.isdir(args.titles):
        parser.error("no such titles directory: %s" % args.titles)
    try:
        standin = StandIn(args.titles, secret, args.cdn_port, args.ruvo_port, args.control_port,
                          cdn_bind=args.cdn_bind, server_host=args.server_host,
                          key_window=args.key_window,
                          peer_name=None if args.no_peer else args.peer_name,
                          allow_upstream=args.allow_upstream, strict=args.strict,
                          verbose=args.verbose)
    except (OSError, ValueError) as e:
        print("lmvod_standin: %s" % e, file=sys.stderr)
        return 1
    standin.start()
    ports = standin.ports()
    if args.ports_file:
        write_ports_file(args.ports_file, ports)
    print("lmvod_standin: " + json.dumps(ports), flush=True)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    signal.signal(signal.SIGINT, lambda *a: done.set())
    while not done.wait(0.2):
        if args.exit_with_parent and os.getppid() != parent:
            break
    standin.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
