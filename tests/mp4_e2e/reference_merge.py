#!/usr/bin/env python3
"""A small, independent merge of segment files, used only to prove the e2e checks.

    reference_merge.py OUT SEG0 SEG1 ...

It joins faststart segments the way the output layout prescribes (the merged
head, then every segment's media bytes in order) and with the sound sample
table rules: stts/ctts/stsz/stsc/stss/sdtp/sbgp appended, the destination's
last edit extended by each later segment's media duration, chunk offsets
moved to their places. The e2e harness uses it to show that its checks accept
a correct merge and reject typical wrong ones (see `faults`), so that a
failure of lmvod-merge points at the merge, not at the harness.
"""

import struct
import sys

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts"}


class Box:
    def __init__(self, kind, payload=b"", children=None):
        self.kind = kind
        self.payload = payload
        self.children = children

    def child(self, *path):
        box = self
        for kind in path:
            box = next((c for c in box.children or [] if c.kind == kind), None)
            if box is None:
                return None
        return box

    def encode(self):
        body = b"".join(c.encode() for c in self.children) if self.children is not None \
            else self.payload
        return struct.pack(">I4s", 8 + len(body), self.kind) + body


def parse_boxes(data, start, end):
    boxes = []
    off = start
    while off + 8 <= end:
        size, kind = struct.unpack_from(">I4s", data, off)
        hdr = 8
        if size == 1:
            size = struct.unpack_from(">Q", data, off + 8)[0]
            hdr = 16
        if size < hdr or off + size > end:
            raise ValueError("bad box %r at %d" % (kind, off))
        if kind in CONTAINERS:
            boxes.append(Box(kind, children=parse_boxes(data, off + hdr, off + size)))
        else:
            boxes.append(Box(kind, payload=data[off + hdr:off + size]))
        off += size
    return boxes


class Segment:
    def __init__(self, path):
        data = open(path, "rb").read()
        self.top = []
        off = 0
        while True:
            size, kind = struct.unpack_from(">I4s", data, off)
            if kind == b"mdat":
                self.mdat_header = 16 if size == 1 else 8
                self.head_size = off + self.mdat_header
                break
            self.top.extend(parse_boxes(data, off, off + size))
            off += size
        self.media = data[self.head_size:]
        self.moov = next(b for b in self.top if b.kind == b"moov")
        self.tracks = [b for b in self.moov.children if b.kind == b"trak"]


def full(box):
    return box.payload[0], box.payload[:4]


def table(box, fmt):
    n = struct.unpack_from(">I", box.payload, 4)[0]
    w = struct.calcsize(fmt)
    return [struct.unpack_from(fmt, box.payload, 8 + i * w) for i in range(n)]


def set_table(box, fmt, rows):
    box.payload = box.payload[:4] + struct.pack(">I", len(rows)) + \
        b"".join(struct.pack(fmt, *r) for r in rows)


def get_duration(box, v0_off, v1_off):
    if box.payload[0] == 1:
        return struct.unpack_from(">Q", box.payload, v1_off)[0]
    return struct.unpack_from(">I", box.payload, v0_off)[0]


def set_duration(box, v0_off, v1_off, value):
    p = bytearray(box.payload)
    if p[0] == 1:
        struct.pack_into(">Q", p, v1_off, value)
    else:
        struct.pack_into(">I", p, v0_off, value)
    box.payload = bytes(p)


MVHD = (16, 24)   # duration offsets in the payload for version 0, version 1
TKHD = (20, 28)
MDHD = (16, 24)


def timescale(box):
    return struct.unpack_from(">I", box.payload, 20 if box.payload[0] == 1 else 12)[0]


def sample_format(trak):
    stsd = trak.child(b"mdia", b"minf", b"stbl", b"stsd")
    return stsd.payload[12:16]


def sample_count(stbl):
    return sum(r[0] for r in table(stbl.child(b"stts"), ">II"))


def sizes(stbl):
    p = stbl.child(b"stsz").payload
    const, n = struct.unpack_from(">II", p, 4)
    if const:
        return [const] * n
    return list(struct.unpack_from(">%dI" % n, p, 12))


def merge_track(t, s, ct, mvhd_scale, faults):
    """Appends source track s to destination track t (tables only, offsets later)."""
    tst, sst = t.child(b"mdia", b"minf", b"stbl"), s.child(b"mdia", b"minf", b"stbl")
    n = sample_count(tst)
    s_media = get_duration(s.child(b"mdia", b"mdhd"), *MDHD)
    media_scale = timescale(t.child(b"mdia", b"mdhd"))
    mdhd = t.child(b"mdia", b"mdhd")
    set_duration(mdhd, *MDHD, get_duration(mdhd, *MDHD) + s_media)
    movie_add = s_media * mvhd_scale // media_scale
    tkhd = t.child(b"tkhd")
    set_duration(tkhd, *TKHD, get_duration(tkhd, *TKHD) + movie_add)
    elst = t.child(b"edts", b"elst")
    if elst is not None and "no_edit_extension" not in faults:
        v = elst.payload[0]
        fmt = ">QqHH" if v == 1 else ">IiHH"
        rows = table(elst, fmt)
        last = rows[-1]
        rows[-1] = (last[0] + movie_add,) + tuple(last[1:])
        set_table(elst, fmt, rows)

    stts = table(tst.child(b"stts"), ">II")
    if "described_stts" in faults:
        stts[-1] = (stts[-1][0] + sample_count(sst), stts[-1][1])
    else:
        for c, d in table(sst.child(b"stts"), ">II"):
            if stts and stts[-1][1] == d:
                stts[-1] = (stts[-1][0] + c, d)
            else:
                stts.append((c, d))
    set_table(tst.child(b"stts"), ">II", stts)

    if tst.child(b"ctts") is not None:
        set_table(tst.child(b"ctts"), ">Ii",
                  table(tst.child(b"ctts"), ">Ii") + table(sst.child(b"ctts"), ">Ii"))

    all_sizes = sizes(tst) + sizes(sst)
    tst.child(b"stsz").payload = tst.child(b"stsz").payload[:4] + \
        struct.pack(">II", 0, len(all_sizes)) + struct.pack(">%dI" % len(all_sizes), *all_sizes)

    stsc = table(tst.child(b"stsc"), ">III")
    sdi = stsc[-1][2]
    stsc += [(fc + ct, spc, sdi) for fc, spc, _ in table(sst.child(b"stsc"), ">III")]
    set_table(tst.child(b"stsc"), ">III", stsc)

    if tst.child(b"stss") is not None:
        set_table(tst.child(b"stss"), ">I", table(tst.child(b"stss"), ">I") +
                  [(x + n,) for (x,) in table(sst.child(b"stss"), ">I")])
    if tst.child(b"sdtp") is not None and sst.child(b"sdtp") is not None:
        tst.child(b"sdtp").payload += sst.child(b"sdtp").payload[4:]
    if tst.child(b"sbgp") is not None and sst.child(b"sbgp") is not None:
        tb, sb = tst.child(b"sbgp"), sst.child(b"sbgp")
        if tb.payload[0] != 0 or sb.payload[:8] != tb.payload[:8]:
            raise ValueError("sbgp layouts differ")
        runs = [struct.unpack_from(">II", tb.payload, 12 + 8 * i)
                for i in range(struct.unpack_from(">I", tb.payload, 8)[0])]
        for i in range(struct.unpack_from(">I", sb.payload, 8)[0]):
            c, g = struct.unpack_from(">II", sb.payload, 12 + 8 * i)
            if runs and runs[-1][1] == g:
                runs[-1] = (runs[-1][0] + c, g)
            else:
                runs.append((c, g))
        tb.payload = tb.payload[:8] + struct.pack(">I", len(runs)) + \
            b"".join(struct.pack(">II", *r) for r in runs)


def merge(paths, faults=()):
    segs = [Segment(p) for p in paths]
    dest = segs[0]
    # Chunk offsets as offsets into the concatenated media bytes.
    media_before = 0
    offsets = {id(t): [] for t in dest.tracks}
    for k, seg in enumerate(segs):
        if k == 0:
            pairs = [(t, t) for t in dest.tracks]
        else:
            pairs = [(t, next(s for s in seg.tracks if sample_format(s) == sample_format(t)))
                     for t in dest.tracks]
            mvhd = dest.moov.child(b"mvhd")
            set_duration(mvhd, *MVHD, get_duration(mvhd, *MVHD) +
                         get_duration(seg.moov.child(b"mvhd"), *MVHD))
        for t, s in pairs:
            if k:
                merge_track(t, s, len(offsets[id(t)]), timescale(dest.moov.child(b"mvhd")),
                            faults)
            stco = s.child(b"mdia", b"minf", b"stbl", b"stco")
            offsets[id(t)] += [x - seg.head_size + media_before for (x,) in table(stco, ">I")]
        media_before += len(seg.media)
    for t in dest.tracks:   # sized right, values set once the head size is known
        set_table(t.child(b"mdia", b"minf", b"stbl", b"stco"), ">I",
                  [(0,)] * len(offsets[id(t)]))
    head_size = sum(len(b.encode()) for b in dest.top) + 8
    for t in dest.tracks:
        set_table(t.child(b"mdia", b"minf", b"stbl", b"stco"), ">I",
                  [(x + head_size,) for x in offsets[id(t)]])
    out = b"".join(b.encode() for b in dest.top) + struct.pack(">I4s", 8 + media_before, b"mdat")
    assert len(out) == head_size
    return out, [seg.media for seg in segs]


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    head, media = merge(argv[2:])
    with open(argv[1], "wb") as f:
        f.write(head)
        for m in media:
            f.write(m)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
