"""The titles directory: segment files, plain files, head lengths and the
per-title identifiers."""

import hashlib
import os
import struct
import threading

BWTYPE = 1
TITLE_TYPE = "mp4"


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
