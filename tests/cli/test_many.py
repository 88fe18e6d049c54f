"""lmvod-download with several links in one command: given on the command
line or in an input file (-i), run -j at a time on the program's one
thread, against the stand-in, the files checked on disk and the bytes in
the stand-in's request record.

Environment (set by CTest): see cli_support.
"""

import os
import re
import signal
import unittest

from cli_support import StandInTest


class ManyTest(StandInTest):
    title_sets = ("av2",)

    def write_input(self, text):
        path = os.path.join(self.dir, "links.txt")
        with open(path, "w") as f:
            f.write(text)
        return path

    def progress_lines(self, err, name):
        """The percent figures of one download's progress lines."""
        return [int(m) for m in re.findall(r"(?m)^%s: +(\d+)%%" % re.escape(name), err)]

    def test_an_input_file_of_three_links_two_at_a_time(self):
        first, first_data = self.make_plain_file(300_000)
        second, second_data = self.make_plain_file(200_000)
        links = self.write_input(
            "# a comment, then a link with its name in the second column\n"
            "%s first.bin\n"
            "\n"
            "%s\n"
            "   out=second file.bin\n"
            "lmvoddownload://av2 play-info=%s\n" % (first, second, self.play_url("av2")))
        out = os.path.join(self.dir, "out")
        rc, err = self.run_program(self.command(extra=["-j", "2", "-C", out, "-i", links]))
        self.assertEqual(rc, 0, err)
        self.assert_file_is(os.path.join(out, "first.bin"), first_data)
        self.assert_file_is(os.path.join(out, "second file.bin"), second_data)
        self.assert_plays_as_source("av2", os.path.join(out, "av2.mp4"))
        self.assertEqual(sorted(os.listdir(out)), ["av2.mp4", "first.bin", "second file.bin"])
        # Not a terminal: every progress line names its download, whose
        # figures only grow up to 100 %; each ends with its saved line, and
        # the summary lists all three as done.
        names = ("first.bin", "second file.bin", "av2.mp4")
        for line in err.splitlines():
            if re.match(r"^ *\d+%", line) or line in ("checking", "allocating"):
                self.fail("a progress line without its download's name: %r" % line)
        for name in names:
            figures = self.progress_lines(err, name)
            self.assertEqual(figures, sorted(figures), err)
            self.assertEqual(figures[-1:], [100], err)
            self.assertIn("saved " + os.path.join(out, name) + " (", err)
            self.assertRegex(err, r"(?m)^  done +%s +" % re.escape(os.path.join(out, name)))

    def test_one_failing_link_among_good_ones(self):
        good, good_data = self.make_plain_file(250_000)
        other, other_data = self.make_plain_file(150_000)
        missing = "http://127.0.0.1:%d/no-such-file.bin" % self.standin.cdn_port
        out = os.path.join(self.dir, "out")
        rc, err = self.run_program(self.command(extra=["-j", "2", "-C", out, good, "good.bin", missing, other,
                                                       "other.bin"]))
        # The status of the failed download; the others finish.
        self.assertEqual(rc, 1, err)
        self.assert_file_is(os.path.join(out, "good.bin"), good_data)
        self.assert_file_is(os.path.join(out, "other.bin"), other_data)
        self.assertEqual(sorted(os.listdir(out)), ["good.bin", "other.bin"])
        summary = err[err.index("Summary:"):]
        self.assertRegex(summary, r"  done +%s/good\.bin " % re.escape(out))
        self.assertRegex(summary, r"  failed +%s/no-such-file\.bin +%s\n +.*code -18.*\(exit status 1\)"
                         % (re.escape(out), re.escape(missing)))
        self.assertRegex(summary, r"  done +%s/other\.bin " % re.escape(out))

    def test_a_narrow_terminal_gets_cut_lines_that_still_say_something(self):
        # Two downloads, one with a name past the name column's 24
        # characters, drawn on a terminal of 40 columns: every drawn line
        # fits in 39 columns and a cut keeps the text before its "~".
        first, _ = self.make_plain_file(300_000)
        second, _ = self.make_plain_file(200_000)
        out = os.path.join(self.dir, "out")
        long_name = "a-rather-long-name-for-a-file.bin"
        rc, seen = self.run_on_terminal(self.command(extra=["-j", "2", "-C", out, first, long_name, second,
                                                            "short.bin"]), 40)
        self.assertEqual(rc, 0, seen)
        drawn = [re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", line) for line in re.split(r"[\r\n]+", seen)]
        drawn = [line for line in drawn if line]
        self.assertTrue(drawn, seen)
        for line in drawn:
            self.assertNotIn("~~", line)
        progress = [line for line in drawn if line.startswith("a-rather-long-name-for-")]
        self.assertTrue(progress, seen)
        for line in progress:
            self.assertLessEqual(len(line), 39, line)
            self.assertTrue(line.startswith("a-rather-long-name-for-~  "), line)

    def test_ctrl_c_suspends_every_download_and_the_same_command_resumes_them(self):
        size = 2_500_000
        files = [self.make_plain_file(size) for _ in range(3)]
        out = os.path.join(self.dir, "out")
        argv = self.command(extra=["-j", "2", "-C", out] + [link for link, _ in files])
        names = [link.rsplit("/", 1)[1] for link, _ in files]
        # Paced, so that both running downloads have stored a 1 MiB piece
        # when Ctrl-C comes, and neither has finished.
        self.control("/faults", {"kind": "rate", "bytes_per_second": 800_000, "match": "download"})

        def both_stored():
            asked = [r for r in self.ruvo_requests() if r.get("kind") == "download"]
            return len(asked) == 2 and all(os.path.exists(os.path.join(out, n + ".lmd.cfg")) and
                                           os.path.getsize(os.path.join(out, n + ".lmd")) == size and
                                           self.recorded(os.path.join(out, n)) for n in names[:2])

        rc, err = self.run_until(argv, both_stored, [signal.SIGINT])
        self.assertEqual(rc, 130, err)
        summary = err[err.index("Summary:"):]
        for name, word in zip(names, ("interrupted", "interrupted", "not started")):
            self.assertRegex(summary, r"  %s +%s " % (word, re.escape(os.path.join(out, name))))
        self.assertEqual(sorted(os.listdir(out)), sorted(n + s for n in names[:2] for s in (".lmd", ".lmd.cfg")))
        first = self.sent(self.ruvo_requests(), "download")

        self.control("/reset", {})
        rc, err = self.run_program(argv)
        self.assertEqual(rc, 0, err)
        for name in names[:2]:
            self.assertRegex(err, r"(?m)^%s: resuming: [1-9][\d.]* MiB of 2\.38 MiB kept$" % re.escape(name))
        for (_, data), name in zip(files, names):
            self.assert_file_is(os.path.join(out, name), data)
        self.assertEqual(sorted(os.listdir(out)), sorted(names))
        second = self.sent(self.ruvo_requests(), "download")
        self.assertLess(second, 3 * size)
        self.assertLessEqual(3 * size, first + second)

    def test_links_whose_files_meet_are_refused_before_anything_starts(self):
        # One link named like another's partial file or resume record, or
        # one file spelled two ways: the first download's move or record
        # delete would take the other's file, so the command is refused.
        name = "cli-meet-%d.bin" % os.getpid()
        base, _ = self.make_plain_file(1000, name)
        partial, _ = self.make_plain_file(1000, name + ".lmd")
        record, _ = self.make_plain_file(1000, name + ".lmd.cfg")
        out = os.path.join(self.dir, "out")
        os.mkdir(os.path.join(self.dir, "real"))
        os.symlink("real", os.path.join(self.dir, "alias"))
        real_file = os.path.join(self.dir, "real", "a.bin")
        cases = [
            # name, the links (with their save paths) of the input file, words
            ("partial file", [base, partial], "the save path %s/%s.lmd is the partial file of the download into "
             "%s/%s" % (out, name, out, name)),
            ("partial file, first", [partial, base], "the save path %s/%s.lmd is the partial file of the "
             "download into %s/%s" % (out, name, out, name)),
            ("resume record", [base, record], "is the resume record of the download into"),
            ("./", [base + " a.bin", partial + " ./a.bin"], "two downloads into the same save path %s/./a.bin "
             "(given before as %s/a.bin)" % (out, out)),
        ]
        for case, links, words in cases:
            with self.subTest(case):
                links_file = self.write_input("\n".join(links) + "\n")
                before = sorted(os.listdir(self.dir))
                rc, err = self.run_program(self.command(extra=["-j", "2", "-C", out, "-i", links_file]))
                self.assertEqual(rc, 2, err)
                self.assertIn(words, err)
                self.assertIn("links.txt:2: ", err)
                self.assertEqual(sorted(os.listdir(self.dir)), before, "a refused command made files")
        # On the command line, a folder reached through a link.
        rc, err = self.run_program(self.command(extra=["-j", "2", base, real_file, partial,
                                                       os.path.join(self.dir, "alias", "a.bin")]))
        self.assertEqual(rc, 2, err)
        self.assertIn("two downloads into the same save path", err)
        self.assertFalse(os.path.exists(real_file))
        # On the command line, a ".." step (a list may not have one).
        os.mkdir(os.path.join(self.dir, "real", "sub"))
        rc, err = self.run_program(self.command(extra=["-j", "2", base, real_file, partial,
                                                       os.path.join(self.dir, "real", "sub", "..", "a.bin")]))
        self.assertEqual(rc, 2, err)
        self.assertIn("two downloads into the same save path", err)
        self.assertFalse(os.path.exists(real_file))
        self.assertEqual(self.ruvo_requests(), [])

    @staticmethod
    def recorded(save):
        """Whether the resume record holds a plan whose piece has bytes: the
        plain link's record keeps its byte count at a fixed place after the
        link (this test's own reading of the documented layout)."""
        with open(save + ".lmd.cfg", "rb") as f:
            record = f.read()
        if len(record) < 1091:
            return False
        length = int.from_bytes(record[1087:1091], "little")
        at = 1091 + length + 1
        return int.from_bytes(record[at:at + 8], "little", signed=True) > 0


if __name__ == "__main__":
    unittest.main()
