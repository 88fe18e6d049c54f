#!/usr/bin/env python3
"""Checks a merged MP4 against the movie its segments were cut from, with ffmpeg.

    verify.py SOURCE MERGED [SEGMENT ...]

Checks, each reported with its evidence:
  decode     ffmpeg -v error -xerror decodes every frame of MERGED without error
  streams    MERGED has the source's streams, same kind, time base and codec
             set-up (extradata hash)
  packets    stream by stream, the packets of MERGED are byte-identical, in
             order, to those of SOURCE (framemd5 with stream copy)
  timeline   per stream, every packet's decode time is the previous one's plus
             its duration (no hole, no overlap) and no two packets share a
             presentation time
  timing     with segments given: per stream, the packet durations and
             composition offsets of MERGED are those of the segments, one after
             the other (a merge neither stretches nor squeezes a sample); read
             from the sample tables with edit lists ignored
  tables     with segments given: per track, the sample durations (stts),
             composition offsets (ctts) and sizes (stsz) of MERGED are the
             segments', one after the other, read from the boxes themselves
             (ffmpeg derives a last sample's duration from the track duration)
  duration   every stream of MERGED lasts as long as in SOURCE, within one
             frame (the stream's longest packet)
  cues       subtitle streams, whose segments carry fillers of their own
             between cues: every cue (a non-empty text sample) of SOURCE is in
             MERGED, in order, shown within one video frame of its time; the
             other checks leave subtitle streams out
Exit 0 when every check passes, 1 otherwise.
"""

import json
import os
import struct
import subprocess
import sys
import tempfile
from fractions import Fraction


class Packet:
    __slots__ = ("dts", "pts", "duration", "size", "hash")

    def __init__(self, dts, pts, duration, size, digest):
        self.dts, self.pts, self.duration, self.size, self.hash = dts, pts, duration, size, digest


class Probe:
    """What ffmpeg reads from one file: packets per stream and stream facts.

    raw: read the sample tables as they are, ignoring edit lists.
    streams: also ask ffprobe for the stream facts and durations."""

    def __init__(self, path, raw=False, streams=True, framemd5=None):
        self.path = path
        self.packets = {}      # stream index -> [Packet]
        self.extradata = {}    # stream index -> hash
        self.time_base = {}    # stream index -> Fraction
        self.streams = []      # ffprobe stream entries
        if framemd5 is None:
            framemd5 = _ffmpeg_output(["ffmpeg", "-nostdin", "-v", "error"] + _input(path, raw) +
                                      ["-map", "0", "-c", "copy", "-f", "framemd5", "-"])
        self._parse_framemd5(framemd5)
        if streams:
            self._read_streams()

    def _parse_framemd5(self, text):
        for line in text.splitlines():
            if line.startswith("#extradata "):
                idx, rest = line[len("#extradata "):].split(",", 1)
                self.extradata[int(idx)] = rest.split(",")[-1].strip()
            elif line.startswith("#tb "):
                idx, tb = line[len("#tb "):].split(":", 1)
                self.time_base[int(idx)] = Fraction(tb.strip())
            elif line and not line.startswith("#"):
                f = [x.strip() for x in line.split(",")]
                self.packets.setdefault(int(f[0]), []).append(
                    Packet(int(f[1]), int(f[2]), int(f[3]), int(f[4]), f[5]))

    def _read_streams(self):
        out = _ffmpeg_output(["ffprobe", "-v", "error", "-show_entries",
                              "stream=index,codec_type,codec_name,time_base,duration,"
                              "duration_ts,nb_frames,width,height,sample_rate,channels",
                              "-of", "json", self.path])
        self.streams = json.loads(out).get("streams", [])

    def duration_seconds(self, index):
        """The stream's duration as ffprobe reports it, exactly when it can."""
        s = self.streams[index]
        if "duration_ts" in s and index in self.time_base:
            return Fraction(int(s["duration_ts"])) * self.time_base[index]
        return Fraction(s.get("duration", "0"))


def _input(path, raw):
    return (["-ignore_editlist", "1"] if raw else []) + ["-i", path]


def probe_packets(paths, raw=False):
    """Packets of many files with one ffmpeg run (one start-up instead of one per file)."""
    if not paths:
        return []
    with tempfile.TemporaryDirectory() as tmp:
        args = ["ffmpeg", "-nostdin", "-v", "error"]
        for p in paths:
            args += _input(p, raw)
        outs = [os.path.join(tmp, "%d.md5" % i) for i in range(len(paths))]
        for i, o in enumerate(outs):
            args += ["-map", str(i), "-c", "copy", "-f", "framemd5", o]
        _ffmpeg_output(args)
        probes = []
        for p, o in zip(paths, outs):
            with open(o, encoding="utf-8") as f:
                probes.append(Probe(p, raw=raw, streams=False, framemd5=f.read()))
        return probes


def _ffmpeg_output(args):
    proc = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, check=False)
    if proc.returncode != 0:
        raise RuntimeError("%s failed (exit %d): %s"
                           % (" ".join(args[:12]), proc.returncode, proc.stderr.strip()))
    return proc.stdout


def decode_and_probe(path):
    """Decodes every frame (ffmpeg -v error -xerror ... -f null) and, in the same
    run, reads the packets. Returns (failed checks, Probe)."""
    with tempfile.TemporaryDirectory() as tmp:
        md5 = os.path.join(tmp, "out.md5")
        proc = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", path,
                               "-map", "0", "-sn", "-f", "null", "-",
                               "-map", "0", "-c", "copy", "-f", "framemd5", md5],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, check=False)
        errs = []
        if proc.returncode != 0 or proc.stderr.strip():
            errs.append("decode: ffmpeg exit %d: %s"
                        % (proc.returncode, proc.stderr.strip()[:2000]))
        text = ""
        if os.path.exists(md5):
            with open(md5, encoding="utf-8") as f:
                text = f.read()
        return errs, Probe(path, framemd5=text)


def check_decode_only(path):
    return decode_and_probe(path)[0]


_SOURCES = {}


def source_probe(path):
    """The source's probe, kept for the life of the process (sources never change)."""
    key = (os.path.abspath(path), os.stat(path).st_mtime_ns)
    if key not in _SOURCES:
        _SOURCES[key] = Probe(path)
    return _SOURCES[key]


def _stream_facts(s):
    keys = ("codec_type", "codec_name", "time_base", "width", "height", "sample_rate", "channels")
    return {k: s.get(k) for k in keys}


def check_streams(src, out, subtitles=()):
    """Stream facts and codec set-up; a subtitle stream's set-up (its style
    box) is the one its segments carry, which ffmpeg's cut rewrites."""
    errs = []
    if len(src.streams) != len(out.streams):
        return ["streams: source has %d streams, merged has %d"
                % (len(src.streams), len(out.streams))]
    for i, (a, b) in enumerate(zip(src.streams, out.streams)):
        if _stream_facts(a) != _stream_facts(b):
            errs.append("streams: stream %d differs: source %s, merged %s"
                        % (i, _stream_facts(a), _stream_facts(b)))
        if i not in subtitles and src.extradata.get(i) != out.extradata.get(i):
            errs.append("streams: stream %d codec set-up (extradata) differs" % i)
    return errs


def subtitle_streams(probe):
    return {i for i, s in enumerate(probe.streams) if s.get("codec_type") == "subtitle"}


def without(probe, streams):
    """The probe with the given streams' packets left out."""
    copy = Probe.__new__(Probe)
    copy.__dict__.update(probe.__dict__)
    copy.packets = {i: pk for i, pk in probe.packets.items() if i not in streams}
    return copy


def check_cues(src, out, streams, frame=Fraction(1, 25)):
    errs = []
    for i in sorted(streams):
        def cues(probe):
            tb = probe.time_base.get(i, Fraction(1))
            return [(p.pts * tb, p.hash) for p in probe.packets.get(i, []) if p.size > 2]
        a, b = cues(src), cues(out)
        if [h for _, h in a] != [h for _, h in b]:
            errs.append("cues: stream %d: source has %d cues, merged %d, or in another order"
                        % (i, len(a), len(b)))
            continue
        for (ta, _), (tb_, _) in zip(a, b):
            if abs(ta - tb_) > frame:
                errs.append("cues: stream %d: a cue of the source at %.3f s shows at %.3f s"
                            % (i, ta, tb_))
                break
    return errs


def check_packets(src, out):
    errs = []
    for i in sorted(set(src.packets) | set(out.packets)):
        a = [p.hash for p in src.packets.get(i, [])]
        b = [p.hash for p in out.packets.get(i, [])]
        if a == b:
            continue
        first = next((k for k, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
        errs.append("packets: stream %d: source has %d packets, merged %d; first difference "
                    "at packet %d" % (i, len(a), len(b), first))
    return errs


def check_timeline(out):
    errs = []
    for i, pk in sorted(out.packets.items()):
        for k in range(1, len(pk)):
            if pk[k].dts != pk[k - 1].dts + pk[k - 1].duration:
                errs.append("timeline: stream %d: packet %d decodes at %d, previous at %d "
                            "lasting %d (%s)"
                            % (i, k, pk[k].dts, pk[k - 1].dts, pk[k - 1].duration,
                               "hole" if pk[k].dts > pk[k - 1].dts + pk[k - 1].duration
                               else "overlap"))
                break
        pts = sorted(p.pts for p in pk)
        dup = next((k for k in range(1, len(pts)) if pts[k] == pts[k - 1]), None)
        if dup is not None:
            errs.append("timeline: stream %d: two packets present at %d" % (i, pts[dup]))
    return errs


def check_timing(out, segments):
    """Durations and composition offsets of the merged file = the segments', in order."""
    errs = []
    expected = {}
    for seg in segments:
        for i, pk in seg.packets.items():
            expected.setdefault(i, []).extend(pk)
    for i in sorted(expected):
        got = out.packets.get(i, [])
        if len(got) != len(expected[i]):
            continue  # reported by the packet check
        for k, (g, e) in enumerate(zip(got, expected[i])):
            if g.duration != e.duration:
                errs.append("timing: stream %d packet %d lasts %d, in its segment %d"
                            % (i, k, g.duration, e.duration))
                break
            if g.pts - g.dts != e.pts - e.dts:
                errs.append("timing: stream %d packet %d has composition offset %d, "
                            "in its segment %d" % (i, k, g.pts - g.dts, e.pts - e.dts))
                break
    return errs


def _boxes(data, start, end):
    off = start
    while off + 8 <= end:
        size, kind = struct.unpack_from(">I4s", data, off)
        hdr = 8
        if size == 1:
            size = struct.unpack_from(">Q", data, off + 8)[0]
            hdr = 16
        elif size == 0:
            size = end - off
        if size < hdr or off + size > end:
            raise ValueError("box %r at %d overruns its parent" % (kind, off))
        yield kind, data[off + hdr:off + size]
        if kind == b"mdat":
            return
        off += size


def _child(payload, *path):
    for kind in path:
        payload = next((p for k, p in _boxes(payload, 0, len(payload)) if k == kind), None)
        if payload is None:
            return None
    return payload


def _entries(payload, fmt):
    if payload is None:
        return None
    n = struct.unpack_from(">I", payload, 4)[0]
    w = struct.calcsize(fmt)
    if 8 + n * w > len(payload):
        raise ValueError("table of %d entries overruns its box" % n)
    return [struct.unpack_from(fmt, payload, 8 + i * w) for i in range(n)]


def _descriptor(data, at):
    """(tag, body start, body end) of the MPEG-4 descriptor at data[at]."""
    tag, at, size = data[at], at + 1, 0
    for _ in range(4):
        size = size << 7 | (data[at] & 0x7F)
        at += 1
        if not data[at - 1] & 0x80:
            break
    return tag, at, at + size


def _setup(entry):
    """What tells apart tracks of one format: the sample entry's fixed fields
    (picture size, channel count, rate) and, for AAC, its decoder specific
    info; bitrates, which differ between segments of one encode, left out."""
    kind = entry[4:8]
    key = kind + entry[24:36]
    at = entry.find(b"esds")
    if kind == b"mp4a" and at > 0:
        try:
            tag, body, end = _descriptor(entry, at + 8)           # ES_Descriptor
            flags = entry[body + 2]
            pos = body + 3 + (2 if flags & 0x80 else 0) + (2 if flags & 0x20 else 0)
            tag, body, end = _descriptor(entry, pos)               # DecoderConfigDescriptor
            tag, body, end = _descriptor(entry, body + 13)          # DecoderSpecificInfo
            key += entry[body:end]
        except IndexError:
            pass
    return key


def sample_tables(path):
    """Per track, in track order: format, sample durations, composition offsets, sizes."""
    with open(path, "rb") as f:
        data = f.read()
    moov = next(p for k, p in _boxes(data, 0, len(data)) if k == b"moov")
    tracks = []
    for kind, trak in _boxes(moov, 0, len(moov)):
        if kind != b"trak":
            continue
        stbl = _child(trak, b"mdia", b"minf", b"stbl")
        durations = [d for c, d in _entries(_child(stbl, b"stts"), ">II") for _ in range(c)]
        ctts = _entries(_child(stbl, b"ctts"), ">Ii")
        offsets = [o for c, o in ctts for _ in range(c)] if ctts is not None \
            else [0] * len(durations)
        stsz = _child(stbl, b"stsz")
        const, n = struct.unpack_from(">II", stsz, 4)
        sizes = [const] * n if const else list(struct.unpack_from(">%dI" % n, stsz, 12))
        stsd = _child(stbl, b"stsd")
        tracks.append({"format": stsd[12:16], "setup": _setup(stsd[8:]),
                       "durations": durations, "offsets": offsets, "sizes": sizes})
    return tracks


def check_tables(merged, segments):
    """The merged sample tables = the segments' tables one after the other, track by
    track (segment tracks paired with the merged ones by sample format and
    channel count or picture size). Subtitle tracks are left out (see cues)."""
    errs = []
    out = sample_tables(merged)
    parts = [sample_tables(s) for s in segments]
    for t, track in enumerate(out):
        if track["format"] == b"tx3g":
            continue
        for key in ("durations", "offsets", "sizes"):
            want = []
            for seg in parts:
                match = next((x for x in seg if x["setup"] == track["setup"]), None)
                want += match[key] if match else []
            if track[key] != want:
                first = next((k for k, (a, b) in enumerate(zip(track[key], want)) if a != b),
                             min(len(track[key]), len(want)))
                errs.append("tables: track %d (%s) sample %s differ from the segments' at "
                            "sample %d of %d: %s, segments %s"
                            % (t, track["format"].decode("latin1"), key, first, len(want),
                               track[key][first:first + 1], want[first:first + 1]))
    return errs


def check_duration(src, out):
    errs = []
    for i in range(min(len(src.streams), len(out.streams))):
        pk = src.packets.get(i, [])
        if not pk or i not in src.time_base:
            continue
        frame = max(p.duration for p in pk) * src.time_base[i]
        a, b = src.duration_seconds(i), out.duration_seconds(i)
        if abs(a - b) > frame:
            errs.append("duration: stream %d lasts %.6f s, the source's %.6f s "
                        "(allowed difference %.6f s)" % (i, b, a, frame))
    return errs


def verify(source, merged, segments=()):
    """Returns the list of failed checks (empty when the merged file is right)."""
    errs, out = decode_and_probe(merged)
    src = source_probe(source)
    subs = subtitle_streams(src)
    errs += check_streams(src, out, subs)
    errs += check_cues(src, out, subs)
    src, out = without(src, subs), without(out, subs)
    errs += check_packets(src, out)
    errs += check_timeline(out)
    if segments:
        # Compared as the sample tables say, since a player view clips a
        # segment's last sample to that segment's own edit list.
        raw = [without(p, subs) for p in probe_packets([merged] + list(segments), raw=True)]
        errs += check_timing(raw[0], raw[1:])
        errs += check_tables(merged, segments)
    errs += check_duration(src, out)
    return errs


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    errs = verify(argv[1], argv[2], argv[3:])
    for e in errs:
        print(e)
    print("verify: %s" % ("FAILED (%d)" % len(errs) if errs else "all checks passed"))
    return 1 if errs else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
