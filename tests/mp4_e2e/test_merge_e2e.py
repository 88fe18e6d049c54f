"""End-to-end checks of the segment merge on real ffmpeg-made titles.

Environment:
  LMVOD_MERGE   path of the lmvod-merge executable (the MergedTitles and
                BadInput cases need it)
  LMVOD_TITLES  folder for the generated titles (kept between runs; default:
                a folder in the system's temporary directory)

Run from this folder, e.g.
  LMVOD_MERGE=build/default/tools/merge/lmvod-merge python3 -m unittest -v test_merge_e2e
"""

import glob
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))

import make_titles  # noqa: E402
import reference_merge  # noqa: E402
import verify  # noqa: E402

TITLES = os.environ.get("LMVOD_TITLES") or os.path.join(tempfile.gettempdir(), "lmvod-titles")
MERGE = os.environ.get("LMVOD_MERGE", "")
COMMITTED = os.path.join(HERE, "..", "fixtures", "mp4")


def title(name):
    """Makes the set if needed; returns (source path, [segment paths in order])."""
    make_titles.make_set(make_titles.SETS_BY_NAME[name], TITLES)
    folder = os.path.join(TITLES, name)
    count = make_titles.SETS_BY_NAME[name].segments
    segs = [os.path.join(folder, "segments", "%d.mp4" % i) for i in range(count)]
    return os.path.join(folder, "source.mp4"), segs


def run_merge(out, segments, **kwargs):
    return subprocess.run([MERGE, "-o", out] + list(segments), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          check=False, **kwargs)


def top_level_kinds(path):
    with open(path, "rb") as f:
        data = f.read()
    return [k for k, _ in verify._boxes(data, 0, len(data))]


class _ToolCase(unittest.TestCase):
    def setUp(self):
        if not MERGE or not os.access(MERGE, os.X_OK):
            self.fail("LMVOD_MERGE must name the lmvod-merge executable (now %r)" % MERGE)
        self.tmp = tempfile.mkdtemp(prefix="lmvod-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)


class MergedTitles(_ToolCase):
    """lmvod-merge joins every set into a file that ffmpeg takes for the source."""

    def merge_and_verify(self, name):
        source, segments = title(name)
        out = os.path.join(self.tmp, name + ".mp4")
        proc = run_merge(out, segments)
        refused = make_titles.SETS_BY_NAME[name].refused
        if refused:
            # A set the merge cannot join exactly is refused with its reason,
            # and no output is left.
            self.assertEqual(proc.returncode, 1, proc.stderr)
            self.assertIn("merge refused (segment 1)", proc.stderr)
            self.assertIn(refused, proc.stderr)
            self.assertFalse(os.path.exists(out) or os.path.exists(out + ".part"))
            return
        self.assertEqual(proc.returncode, 0, "lmvod-merge failed on %s:\n%s" % (name, proc.stderr))
        self.assertFalse(os.path.exists(out + ".part"))
        errs = verify.verify(source, out, segments)
        self.assertEqual(errs, [], "merged %s fails:\n  %s" % (name, "\n  ".join(errs)))

    def test_single_segment_comes_out_unchanged(self):
        _, segments = title("av2")
        out = os.path.join(self.tmp, "one.mp4")
        proc = run_merge(out, segments[:1])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(segments[0], "rb") as a, open(out, "rb") as b:
            self.assertTrue(a.read() == b.read(), "a one-segment merge changed the file")


for _ts in make_titles.SETS:
    setattr(MergedTitles, "test_" + _ts.name,
            lambda self, n=_ts.name: self.merge_and_verify(n))


class BadInput(_ToolCase):
    """Every bad input ends with a message naming it, a non-zero exit and no output file."""

    def assert_fails(self, segments, culprit, out=None, code=1, **kwargs):
        out = out or os.path.join(self.tmp, "out.mp4")
        proc = run_merge(out, segments, **kwargs)
        self.assertEqual(proc.returncode, code, proc.stderr)
        self.assertIn(culprit, proc.stderr)
        self.assertFalse(os.path.exists(out + ".part"), "partial output left behind")
        return proc, out

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_inputs_that_are_no_segment(self):
        _, segments = title("av2")
        with open(segments[1], "rb") as f:
            seg1 = f.read()
        moov_end = seg1.index(b"mdat") - 4
        mdat_last = os.path.join(self.tmp, "mdat_first.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", segments[1], "-c", "copy",
                        "-movflags", "-faststart", mdat_last], check=True)
        self.assertNotIn(b"moov", top_level_kinds(mdat_last))  # walk ends at mdat
        cases = [
            ("missing", os.path.join(self.tmp, "no-such.mp4")),
            ("empty", self.write("empty.mp4", b"")),
            ("text", self.write("text.mp4", b"this is not an mp4 file\n" * 200)),
            ("head cut inside moov", self.write("cut.mp4", seg1[:moov_end - 100])),
            ("head without mdat", self.write("nomdat.mp4", seg1[:moov_end])),
            ("moov after mdat", mdat_last),
            ("a folder", self.tmp),
        ]
        for what, bad in cases:
            for order in ([segments[0], bad], [bad, segments[1]]):
                with self.subTest(what=what, first=order[0] == bad):
                    self.assert_fails(order, bad)

    def make_audio(self, name, rate, bitrate):
        path = os.path.join(self.tmp, name)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=%d:duration=0.5" % rate, "-c:a", "aac",
                        "-b:a", bitrate, "-ac", "1", "-movflags", "+faststart", path], check=True)
        return path

    def test_segments_of_different_encodes_are_refused(self):
        _, av = title("av2")
        _, video = title("video")
        _, audio = title("audio")
        _, bframes = title("bframes")
        other_rate = self.make_audio("44k.mp4", 44100, "32k")
        stereo = os.path.join(self.tmp, "stereo.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000:duration=0.5", "-c:a", "aac",
                        "-b:a", "32k", "-ac", "2", "-movflags", "+faststart", stereo], check=True)
        larger = os.path.join(self.tmp, "larger.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", video[1], "-vf",
                        "scale=160:120", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0",
                        "-movflags", "+faststart", larger], check=True)
        cases = [
            ("sound track missing", [av[0], video[1]], "no source track like segment 0 track 2"),
            ("extra sound track", [video[0], av[1]], "has samples but segment 0 has no such track"),
            ("other H.264 set-up", [av[0], bframes[1]], "avc1 decoder set-up"),
            ("other picture size", [video[0], larger], "avc1 decoder set-up"),
            ("other sample rate", [audio[0], other_rate], "mp4a decoder set-up"),
            ("other channel count", [audio[0], stereo], "mp4a decoder set-up"),
        ]
        for what, segments, why in cases:
            with self.subTest(what=what):
                proc, _ = self.assert_fails(segments, segments[1])
                self.assertIn("merge refused", proc.stderr)
                self.assertIn(why, proc.stderr)

    def test_bitrates_may_differ(self):
        # Bitrates are no decoder set-up: a segment coded at another bitrate
        # still joins (ffmpeg records them per segment in btrt and esds).
        source, audio = title("audio")
        louder = self.make_audio("64k.mp4", 48000, "64k")
        out = os.path.join(self.tmp, "out.mp4")
        proc = run_merge(out, [audio[0], louder])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(verify.check_decode_only(out), [])

    def test_titles_of_4_gib_or_more_get_64_bit_offsets(self):
        # Sparse files: each segment's mdat is declared gigabytes longer and
        # the file cut to that size, so its samples are followed by a hole.
        # Segment 2's samples then lie beyond 4 GiB in the joined file.
        source, segments = title("av_noedit")

        def padded(i, size):
            path = os.path.join(self.tmp, "big%d.mp4" % i)
            with open(segments[i], "rb") as f:
                data = bytearray(f.read())
            at = data.index(b"mdat") - 4
            struct.pack_into(">I", data, at, size - at)
            with open(path, "wb") as f:
                f.write(data)
            os.truncate(path, size)
            return path
        big = [padded(0, 3 << 30), padded(1, 3 << 30)] + segments[2:]
        out = os.path.join(self.tmp, "big.mp4")
        proc = run_merge(out, big)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertGreater(os.path.getsize(out), 6 << 30)
        self.assertLess(os.stat(out).st_blocks * 512, 64 << 20, "the holes were written out")
        with open(out, "rb") as f:
            head = f.read(1 << 20)
        self.assertIn(b"co64", head)
        self.assertNotIn(b"stco", head)
        # Every packet where it belongs: the same as the normal-size merge.
        normal = os.path.join(self.tmp, "normal.mp4")
        self.assertEqual(run_merge(normal, segments).returncode, 0)
        self.assertEqual(verify.verify(normal, out), [])
        self.assertEqual(verify.verify(source, normal, segments), [])

    def test_a_segment_of_4_gib_is_refused(self):
        _, segments = title("av2")
        huge = os.path.join(self.tmp, "huge.mp4")
        shutil.copyfile(segments[1], huge)
        os.truncate(huge, 4 << 30)
        self.assert_fails([segments[0], huge], "huge.mp4")

    def test_a_link_planted_at_the_part_file_is_not_written_through(self):
        _, segments = title("av2")
        out = os.path.join(self.tmp, "linked.mp4")
        victim = os.path.join(self.tmp, "victim.txt")
        with open(victim, "w") as f:
            f.write("keep me\n")
        os.symlink(victim, out + ".part")
        proc = run_merge(out, segments)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(victim) as f:
            self.assertEqual(f.read(), "keep me\n")
        self.assertFalse(os.path.lexists(out + ".part"))
        self.assertTrue(os.path.isfile(out) and not os.path.islink(out))

    def test_existing_output_survives_a_failure(self):
        _, segments = title("av2")
        out = self.write("keep.mp4", b"previous result")
        self.assert_fails([segments[0], os.path.join(self.tmp, "gone.mp4")], "gone.mp4", out=out)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"previous result")

    def test_output_that_cannot_be_written(self):
        _, segments = title("av2")
        self.assert_fails(segments, "no-dir", out=os.path.join(self.tmp, "no-dir", "out.mp4"))
        # A file size limit makes the writes fail part way (EFBIG), as a full
        # disk would. Needs the merge to get as far as writing.
        import resource
        import signal

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        out = os.path.join(self.tmp, "limited.mp4")
        self.assert_fails(segments, "limited.mp4.part", out=out, preexec_fn=limit)
        self.assertFalse(os.path.exists(out))

    def test_usage_errors(self):
        for args in ([], ["-o"], ["-o", os.path.join(self.tmp, "x.mp4")], ["seg.mp4"],
                     ["--bogus", "-o", "x", "seg.mp4"]):
            with self.subTest(args=args):
                proc = subprocess.run([MERGE] + args, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, check=False)
                self.assertEqual(proc.returncode, 2)
                self.assertIn("usage: lmvod-merge", proc.stderr)


class Titles(unittest.TestCase):
    """make_titles.py makes what the merge tests rely on."""

    def test_every_set_is_cut_losslessly_into_faststart_segments(self):
        for ts in make_titles.SETS:
            with self.subTest(set=ts.name):
                source, segments = title(ts.name)
                folder = os.path.dirname(source)
                self.assertEqual(sorted(os.listdir(os.path.join(folder, "segments"))),
                                 sorted(os.path.basename(s) for s in segments))
                for seg in segments:
                    kinds = top_level_kinds(seg)
                    self.assertLess(kinds.index(b"moov"), kinds.index(b"mdat"), seg)
                if not ts.lossless_cut:
                    continue  # subtitle fillers, reordered or separately encoded tracks
                src = verify.Probe(source, streams=False)
                joined = {}
                for probe in verify.probe_packets(segments):
                    for i, pk in probe.packets.items():
                        joined.setdefault(i, []).extend(p.hash for p in pk)
                self.assertEqual(joined, {i: [p.hash for p in pk]
                                          for i, pk in src.packets.items()})

    def test_sets_are_kept_and_remade_when_their_description_changes(self):
        with tempfile.TemporaryDirectory() as tmp:
            ts = make_titles.SETS_BY_NAME["av2"]
            self.assertTrue(make_titles.make_set(ts, tmp))
            self.assertFalse(make_titles.make_set(ts, tmp))
            changed = make_titles.TitleSet(**dict(vars(ts), description="other"))
            self.assertTrue(make_titles.make_set(changed, tmp))
            self.assertEqual(sorted(os.listdir(tmp)), ["av2"])

    def test_committed_samples_have_the_layout(self):
        sets = sorted(n for n in os.listdir(COMMITTED)
                      if os.path.isdir(os.path.join(COMMITTED, n)))
        self.assertTrue(sets)
        for name in sets:
            with self.subTest(set=name):
                folder = os.path.join(COMMITTED, name)
                self.assertTrue(os.path.isfile(os.path.join(folder, "source.mp4")))
                segs = glob.glob(os.path.join(folder, "segments", "*.mp4"))
                self.assertEqual(sorted(os.path.basename(s) for s in segs),
                                 sorted("%d.mp4" % i for i in range(len(segs))))
                self.assertEqual(len(segs), make_titles.SETS_BY_NAME[name].segments)
                # Still what make_titles.py makes for the set (else regenerate them).
                with open(os.path.join(folder, "title.json"), encoding="utf-8") as f:
                    self.assertEqual(json.load(f), make_titles.SETS_BY_NAME[name].describe())


class Harness(unittest.TestCase):
    """The checks accept a correct merge and reject the typical wrong ones."""

    def check_reference(self, name, faults=()):
        source, segments = title(name)
        head, media = reference_merge.merge(segments, faults)
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "ref.mp4")
            with open(out, "wb") as f:
                f.write(head)
                for m in media:
                    f.write(m)
            return verify.verify(source, out, segments)

    def test_a_correct_merge_passes_every_check(self):
        for name in ("av2", "bframes", "shortaac"):
            with self.subTest(set=name):
                self.assertEqual(self.check_reference(name), [])

    def test_wrong_merges_are_caught(self):
        cases = [
            # Un-extended edit list: a player stops after the first segment.
            ("av2", "no_edit_extension", "packets:"),
            # Source stts durations not carried over: a short final sample
            # gets the full length.
            ("shortaac", "described_stts", "tables:"),
            ("av_noedit", "described_stts", "timing:"),
        ]
        for name, fault, check in cases:
            with self.subTest(set=name, fault=fault):
                errs = self.check_reference(name, (fault,))
                self.assertTrue(any(e.startswith(check) for e in errs), errs)

    def test_swapped_segments_are_caught(self):
        source, segments = title("av2")
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "swapped.mp4")
            head, media = reference_merge.merge([segments[1], segments[0]])
            with open(out, "wb") as f:
                f.write(head + b"".join(media))
            errs = verify.verify(source, out)
            self.assertTrue(any(e.startswith("packets:") for e in errs), errs)


if __name__ == "__main__":
    unittest.main()
