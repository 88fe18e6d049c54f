"""lmvod-merge.exe under Wine: titles made with ffmpeg on the Linux side,
joined by the Windows program through drive Z:, checked with the same
ffmpeg checks as the Linux build's merge tests; a set the merge must refuse,
a missing segment, a folder given as a segment and usage errors end as on
Linux, and a name outside the ANSI code page reaches the program whole
through the wide command line.

Environment (set by CTest): LMVOD_MERGE_EXE, LMVOD_WINE_RUN, LMVOD_TITLES,
LMVOD_WINE_PREFIX.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "mp4_e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))

import make_titles  # noqa: E402
import verify  # noqa: E402

PROGRAM = os.environ.get("LMVOD_MERGE_EXE", "")
WINE_RUN = os.environ.get("LMVOD_WINE_RUN", "")
TITLES = os.environ.get("LMVOD_TITLES", "")
RUN_LIMIT = 120  # seconds for one run: Wine starts slowly on a busy machine


def windows_path(path):
    """The path as a Windows program under Wine sees it (drive Z: is /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def title(name):
    make_titles.make_set(make_titles.SETS_BY_NAME[name], TITLES)
    folder = os.path.join(TITLES, name)
    segments = [os.path.join(folder, "segments", "%d.mp4" % i)
                for i in range(make_titles.SETS_BY_NAME[name].segments)]
    return os.path.join(folder, "source.mp4"), segments


class WineMergeTest(unittest.TestCase):

    def setUp(self):
        if not PROGRAM or not WINE_RUN or not TITLES:
            self.skipTest("LMVOD_MERGE_EXE, LMVOD_WINE_RUN and LMVOD_TITLES are set by CTest")
        self.tmp = tempfile.mkdtemp(prefix="lmvod-merge-wine-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def merge(self, *args):
        return subprocess.run([WINE_RUN, PROGRAM] + list(args), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=RUN_LIMIT)

    def test_titles_are_joined_as_on_linux(self):
        # Edit lists, B-frames, HEVC with AC-3; the last name is outside
        # every ANSI code page.
        for name, out_name in (("av2", "av2.mp4"), ("bframes", "bframes.mp4"),
                               ("hevc_ac3", "hevc \u00e9\u65e5\u672c.mp4")):
            with self.subTest(name):
                source, segments = title(name)
                out = os.path.join(self.tmp, out_name)
                done = self.merge("-o", windows_path(out), *[windows_path(s) for s in segments])
                stderr = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 0, stderr)
                self.assertIn(out_name, done.stdout.decode("utf-8", "replace"))
                self.assertFalse(os.path.exists(out + ".part"))
                errors = verify.verify(source, out, segments)
                self.assertEqual(errors, [], "merged %s fails:\n  %s" % (name, "\n  ".join(errors)))

    def test_failures_leave_no_output(self):
        _, fragmented = title("fragmented")
        _, av2 = title("av2")
        keep = os.path.join(self.tmp, "keep.mp4")
        with open(keep, "wb") as f:
            f.write(b"previous result")
        cases = [
            # what, segments, output, exit status, words in the message
            ("a set the merge refuses", fragmented, os.path.join(self.tmp, "frag.mp4"), 1,
             "merge refused (segment 1)"),
            ("a missing segment", [av2[0], os.path.join(self.tmp, "gone.mp4")], keep, 1, "gone.mp4"),
            ("a folder that is not there", av2, os.path.join(self.tmp, "no-dir", "out.mp4"), 1, "no-dir"),
            ("a folder as a segment", [av2[0], self.tmp], keep, 1, os.path.basename(self.tmp)),
        ]
        for what, segments, out, status, words in cases:
            with self.subTest(what):
                done = self.merge("-o", windows_path(out), *[windows_path(s) for s in segments])
                stderr = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, status, stderr)
                self.assertIn(words, stderr)
                self.assertFalse(os.path.exists(out + ".part"), "partial output left behind")
        with open(keep, "rb") as f:
            self.assertEqual(f.read(), b"previous result")
        for args in ([], ["--bogus", "-o", "x", "seg.mp4"]):
            with self.subTest(args=args):
                done = self.merge(*args)
                self.assertEqual(done.returncode, 2)
                self.assertIn("usage: lmvod-merge", done.stderr.decode("utf-8", "replace"))


if __name__ == "__main__":
    unittest.main()
