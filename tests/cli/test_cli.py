"""lmvod-download driven as a user drives it: the built program run as a
child process against the stand-in accelerator and content network, with
titles made by ffmpeg, the results checked on disk and in the stand-in's
request record.

Environment (set by CTest): see cli_support.
"""

import json
import os
import re
import signal
import subprocess
import time
import unittest

from cli_support import EXAMPLE, IN_FLIGHT, PROGRAM, SOURCE_DIR, StandInTest


class CliTest(StandInTest):
    title_sets = ("av30", "av2")

    # ---- whole downloads

    def test_segmented_title_from_url_and_from_file(self):
        for source in ("url", "file"):
            with self.subTest(play_info=source):
                info = self.play_url("av30")
                if source == "file":
                    info = os.path.join(self.dir, "play.json")
                    with open(info, "w") as f:
                        json.dump(self.control("/play/av30"), f)
                save = os.path.join(self.dir, source, "movie.mp4")
                rc, err = self.run_program(self.command("lmvoddownload://av30", save, info))
                self.assertEqual(rc, 0, err)
                self.assert_only_result(save)
                self.assert_plays_as_source("av30", save)
                # Not a terminal: a line per stage in the order they come,
                # then a line per tenth of the finished file's bytes, whose
                # total is the saved file's size, and the result with its
                # time and average speed.
                stages = [line for line in err.splitlines() if not re.match(r"^ *\d+%|saved ", line)]
                self.assertEqual(stages, ["checking", "allocating", "heads 0/30", "allocating"])
                self.assertNotIn("\r", err)
                size = os.path.getsize(save)
                self.assertRegex(err, r"(?m)^100%%  130 KiB / 130 KiB.*\nsaved %s \(130 KiB, %d bytes\) in 0:\d\d"
                                 % (re.escape(save), size))

    def test_plain_link_is_byte_identical(self):
        link, data = self.make_plain_file(700_000)
        cases = [
            # name, command line, whether standard error stays empty
            ("lmvod-download --quiet", lambda save: self.command(link, save, extra=["--quiet"]), True),
            ("example host", lambda save: [EXAMPLE, str(self.standin.ruvo_port), link, save], False),
        ]
        for name, argv, silent in cases:
            with self.subTest(name):
                save = os.path.join(self.dir, name.replace(" ", "_") + ".bin")
                rc, err = self.run_program(argv(save))
                self.assertEqual(rc, 0, err)
                if silent:
                    self.assertEqual(err, "")
                self.assert_only_result(save)
                self.assert_file_is(save, data)

    def test_output_and_default_names(self):
        link, data = self.make_plain_file(5000, "name with blank.bin")
        cases = [
            # name, arguments after the options, working folder, where the file lands
            ("-o", ["-o", "out/x.bin", link], "", "out/x.bin"),
            ("--output=", ["--output=out/y.bin", link], "", "out/y.bin"),
            ("-o with its value attached", ["-oout/w.bin", link], "", "out/w.bin"),
            ("SAVE_PATH after the link", [link, "positional.bin"], "", "positional.bin"),
            ("default name, decoded", [link], "", "name with blank.bin"),
            ("-C with the default name", ["-C", "into", link], "", "into/name with blank.bin"),
            ("-C with -o", ["-C", "into", "-o", "sub/z.bin", link], "", "into/sub/z.bin"),
            ("default name of a title", ["--play-info", self.play_url("av2"), "lmvoddownload://av2"], "", "av2.mp4"),
        ]
        for name, args, cwd, where in cases:
            with self.subTest(name):
                folder = os.path.join(self.dir, name.replace(" ", "_"))
                os.makedirs(folder)
                rc, err = self.run_program(self.command(extra=args), cwd=folder)
                self.assertEqual(rc, 0, err)
                self.assert_only_result(os.path.join(folder, where))
                if where.endswith(".bin"):
                    self.assert_file_is(os.path.join(folder, where), data)

    # ---- suspend and resume

    def interrupt_when_half_sent(self, argv, title, signals):
        half = self.media_bytes(title) // 2
        return self.run_until(argv, lambda: self.sent(self.ruvo_requests(), "play") >= half, signals)

    def test_signal_suspends_and_the_same_command_fetches_only_the_rest(self):
        cases = [
            # signals sent, exit status
            ((signal.SIGINT, signal.SIGINT), 130),  # a second Ctrl-C while suspending
            ((signal.SIGTERM,), 143),
        ]
        title = "av30"
        media = self.media_bytes(title)
        largest = max(s["size"] for s in self.control("/play/" + title)["segments"])
        for signals, status in cases:
            with self.subTest(signals=[s.name for s in signals]):
                self.control("/reset", {})
                # Paced so that the download is still running when half is sent.
                self.control("/faults", {"kind": "rate", "bytes_per_second": 60000, "match": "play"})
                save = os.path.join(self.dir, "%s.mp4" % signals[0].name)
                argv = self.command("lmvoddownload://" + title, save, self.play_url(title))
                rc, err = self.interrupt_when_half_sent(argv, title, signals)
                self.assertEqual(rc, status, err)
                self.assertIn("run the same command again", err)
                self.assertTrue(os.path.isfile(save + ".lmd"))
                self.assertTrue(os.path.isfile(save + ".lmd.cfg"))
                first = self.sent(self.ruvo_requests(), "play")

                self.control("/reset", {})
                rc, err = self.run_program(argv)
                self.assertEqual(rc, 0, err)
                # The stored plan is taken over with what it keeps, in the
                # finished file's terms.
                kept = re.search(r"(?m)^resuming: (\S+ \S+) of 130 KiB kept$", err)
                self.assertIsNotNone(kept, err)
                self.assertNotEqual(kept.group(1), "0 B")
                self.assertNotIn("starting over", err)
                second_requests = self.ruvo_requests()
                second = self.sent(second_requests, "play")
                # The heads are not asked again, and only what was missing is:
                # the two runs together fetched the media once, plus at most
                # the pieces in flight when the first run stopped (one per
                # request in flight).
                self.assertEqual([r for r in second_requests if r.get("kind") == "headonly"], [])
                self.assertLess(second, media)
                self.assertGreaterEqual(first + second, media)
                self.assertLessEqual(first + second - media, largest * IN_FLIGHT)
                self.assert_only_result(save)
                self.assert_plays_as_source(title, save)

    def test_a_partial_file_of_another_link_is_started_over(self):
        first_link, _ = self.make_plain_file(3_000_000)
        second_link, data = self.make_plain_file(400_000)
        save = os.path.join(self.dir, "shared.bin")
        # Held inside the body, with the plan saved, when Ctrl-C comes.
        self.control("/faults", {"kind": "stall", "match": "download", "after_bytes": 1_200_000, "seconds": 60})
        rc, err = self.run_until(self.command(first_link, save),
                                 lambda: any(r.get("stalled") for r in self.ruvo_requests()) and
                                 os.path.getsize(save + ".lmd.cfg") > 0,
                                 [signal.SIGINT])
        self.assertEqual(rc, 130, err)
        self.assertGreater(os.path.getsize(save + ".lmd.cfg"), 0)
        rc, err = self.run_program(self.command(second_link, save))
        self.assertEqual(rc, 0, err)
        self.assertIn("starting over: the partial file belongs to another link\n", err)
        self.assertNotIn("resuming", err)
        self.assert_only_result(save)
        self.assert_file_is(save, data)

    # ---- no litter

    def test_a_run_that_stored_nothing_removes_the_empty_files_it_made(self):
        missing = "http://127.0.0.1:%d/no-such-file.bin" % self.standin.cdn_port
        held_link, _ = self.make_plain_file(200_000)
        cases = [
            # name, link, a file at the save path before, exit status, signal when the head request is held
            ("the link answers 404", missing, None, 1, None),
            ("the save path held a file", missing, b"", 1, None),
            ("Ctrl-C before any byte", held_link, None, 130, signal.SIGINT),
        ]
        for name, link, before, status, interrupt in cases:
            with self.subTest(name):
                self.control("/reset", {})
                folder = os.path.join(self.dir, name.replace(" ", "_"))
                os.makedirs(folder)
                save = os.path.join(folder, "file.bin")
                if before is not None:
                    with open(save, "wb") as f:
                        f.write(before)
                argv = self.command(link, save)
                if interrupt:
                    self.control("/faults", {"kind": "stall", "target": "cdn", "match": "file", "before_head": True,
                                             "seconds": 60})
                    rc, err = self.run_until(argv, lambda: self.control("/requests?server=cdn")["requests"],
                                             [interrupt])
                else:
                    rc, err = self.run_program(argv)
                self.assertEqual(rc, status, err)
                self.assertEqual(sorted(os.listdir(folder)), ["file.bin"] if before is not None else [])

    # ---- rate limit

    def test_limit_rate_paces_the_bytes(self):
        size, rate = 1_500_000, 500 * 1024
        link, data = self.make_plain_file(size)
        save = os.path.join(self.dir, "paced.bin")
        started = time.time()
        rc, err = self.run_program(self.command(link, save, extra=["--limit-rate", "500K"]))
        ended = time.time()
        self.assertEqual(rc, 0, err)
        self.assert_file_is(save, data)
        asked = [r for r in self.ruvo_requests() if r.get("kind") == "download"]
        self.assertEqual(len(asked), 1)
        self.assertEqual(asked[0]["body_bytes_sent"], size)
        # From the accelerator's request to the end of the run the bytes came
        # no faster than the rate allows, less what the connection's buffers
        # may take at once (generous bounds: the benchmark measures the
        # figure).
        seconds = ended - max(asked[0]["time"], started)
        self.assertGreaterEqual(seconds, (size - 512 * 1024) / rate, err)

    # ---- failures a user meets

    def test_failures_give_their_status_and_words(self):
        blocker = os.path.join(self.dir, "a-file")
        open(blocker, "w").close()
        link, _ = self.make_plain_file(1000)
        play_file = os.path.join(self.dir, "play.json")
        with open(play_file, "w") as f:
            json.dump(self.control("/play/av2"), f)
        bad_json = os.path.join(self.dir, "bad.json")
        with open(bad_json, "w") as f:
            f.write('{"server_host": "127.0.0.1:1", ')
        save = os.path.join(self.dir, "out.mp4")
        os.mkdir(os.path.join(self.dir, "folder"))
        cases = [
            # name, argv, environment changes, exit status, words on standard error
            ("folder cannot be created", self.command(link, os.path.join(blocker, "sub", "x.bin")), {},
             6, "cannot create"),
            ("no play information", [PROGRAM, "lmvoddownload://av2", save], {}, 2, "needs --play-info"),
            ("play information not JSON", self.command("lmvoddownload://av2", save, bad_json), {}, 2,
             "not a JSON object"),
            ("bad port", [PROGRAM, "--port", "70000", link, save], {}, 2, "1 to 65535"),
            ("no link", [PROGRAM], {}, 2, "give a LINK"),
            ("a save path without a link", [PROGRAM, save], {}, 2, "follows no LINK"),
            ("-o is a folder", self.command(link, extra=["-o", os.path.join(self.dir, "folder")]), {}, 2,
             "is a folder"),
            ("save path ends with /", self.command(link, os.path.join(self.dir, "new") + "/"), {}, 2,
             "is a folder"),
            ("save path not UTF-8", self.command(link, os.fsdecode(os.path.join(self.dir, "b\xff.bin").encode(
                "latin-1"))), {}, 2, "not UTF-8 text"),
            ("no name in the link", self.command("http://127.0.0.1:1/"), {}, 2, "give one with -o FILE"),
            ("two links into one file", self.command(extra=[link, save, link, save]), {}, 2, "same save path"),
            ("-j 0", self.command(link, save, extra=["-j", "0"]), {}, 2, "-j needs a number from 1"),
            ("bad rate", self.command(link, save, extra=["--limit-rate", "fast"]), {}, 2, "500K"),
            ("library missing", self.command(link, save), {"LMVOD_DOWNLOAD_LIBRARY": "/nonexistent/lib.so"},
             3, "cannot load the download component"),
        ]
        for name, argv, env, status, words in cases:
            with self.subTest(name):
                before = sorted(os.listdir(self.dir))
                done = subprocess.run(argv, capture_output=True, text=True, timeout=60,
                                      env=dict(os.environ, **env))
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(words, done.stderr)
                if status == 2:
                    self.assertEqual(sorted(os.listdir(self.dir)), before, "a refused command made files")

        # The accelerator stopped: a segmented title (play information saved
        # while it ran) and a plain link, with nothing listening at the
        # accelerator's port or the link's. Ports that refuse for the whole
        # test stand for the ports the stopped stand-in had, which another
        # test's server could take meanwhile. The component's detail goes
        # under the summary line.
        port, cdn = self.refusing_port(), self.refusing_port()
        moved = {self.standin.ruvo_port: port, self.standin.cdn_port: cdn}
        self.standin.stop()
        with open(play_file) as f:
            play = f.read()
        for old, new in moved.items():
            address = re.compile(r"127\.0\.0\.1:%d(?!\d)" % old)
            play = address.sub("127.0.0.1:%d" % new, play)
            link = address.sub("127.0.0.1:%d" % new, link)
        with open(play_file, "w") as f:
            f.write(play)
        for name, argv, detail in [
                ("segmented", self.command("lmvoddownload://av2", save, play_file, port),
                 r"  segment 1 of 2 \(http://127\.0\.0\.1:%d/0/av2\): connection refused by the accelerator at "
                 r"127\.0\.0\.1:%d" % (cdn, port)),
                ("plain", self.command(link, os.path.join(self.dir, "p.bin"), port=port),
                 r"  connection refused by 127\.0\.0\.1:%d" % cdn)]:
            with self.subTest("accelerator stopped, " + name):
                rc, err = self.run_program(argv)
                self.assertEqual(rc, 4, err)
                self.assertRegex(err, r"(?m)^lmvod-download: the accelerator is not running.*\n%s$" % detail)

    def test_a_failure_says_what_failed_under_its_summary(self):
        link = "http://127.0.0.1:%d/missing.bin" % self.standin.cdn_port
        rc, err = self.run_program(self.command(link, os.path.join(self.dir, "missing.bin")))
        self.assertEqual(rc, 1, err)
        self.assertEqual(err.splitlines()[-2:], [
            "lmvod-download: the link's server has no such file (HTTP 404). "
            "(code -18: Download request head error)",
            "  404 Not Found from 127.0.0.1:%d for /missing.bin" % self.standin.cdn_port])
        # With several downloads the summary repeats it.
        rc, err = self.run_program(self.command(extra=[link, os.path.join(self.dir, "a.bin"),
                                                       link, os.path.join(self.dir, "b.bin")]))
        self.assertEqual(rc, 1, err)
        self.assertEqual(len(re.findall(r"(?m)^ +404 Not Found from 127\.0\.0\.1:%d for /missing\.bin$"
                                        % self.standin.cdn_port, err)), 4, err)

    def test_another_download_into_the_same_save_path(self):
        with open(os.path.join(SOURCE_DIR, "include/lmvod/lmvod_download.h")) as f:
            if "kStopSavePathInUse" not in f.read():
                self.skipTest("this component does not tell a save path in use")
        link, data = self.make_plain_file(600_000)
        save = os.path.join(self.dir, "one.bin")
        self.control("/faults", {"kind": "stall", "match": "download", "after_bytes": 1000, "seconds": 60})
        first = subprocess.Popen(self.command(link, save), stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 60
            while not any(r.get("stalled") for r in self.ruvo_requests()):
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.02)
            rc, err = self.run_program(self.command(link, save))
            self.assertEqual(rc, 7, err)
            self.assertIn("another download into %s is running" % save, err)
        finally:
            first.kill()
            first.wait()
            first.stderr.close()

    def test_another_download_whose_files_meet_this_ones(self):
        # Another process runs into one name; this one wants that download's
        # partial file, or a save path whose record is the other's save path.
        link, _ = self.make_plain_file(600_000)
        other, _ = self.make_plain_file(1000)
        self.control("/faults", {"kind": "stall", "match": "download", "after_bytes": 1000, "seconds": 60})
        for held, want, words in [
                ("a.bin", "a.bin.lmd", "the save path %s is the partial file of another download running now"),
                ("b.bin.lmd.cfg", "b.bin", "this download's resume record %s.lmd.cfg is the save path of "
                 "another download running now")]:
            held, want = os.path.join(self.dir, held), os.path.join(self.dir, want)
            with self.subTest(held=held, want=want):
                stalled = sum(1 for r in self.ruvo_requests() if r.get("stalled"))
                first = subprocess.Popen(self.command(link, held), stderr=subprocess.DEVNULL)
                try:
                    deadline = time.monotonic() + 60
                    while sum(1 for r in self.ruvo_requests() if r.get("stalled")) <= stalled:
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.02)
                    rc, err = self.run_program(self.command(other, want))
                    self.assertEqual(rc, 7, err)
                    self.assertIn(words % want, err)
                    self.assertFalse(os.path.exists(want + ".lmd"), "the refused run made its partial file")
                finally:
                    first.kill()
                    first.wait()

    def test_help_and_version(self):
        done = subprocess.run([PROGRAM, "--help"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0)
        usage = done.stdout.split("\nReference")[0]
        self.assertLessEqual(len(usage.splitlines()), 24, usage)
        for words in ("Usage: lmvod-download", "-o, --output", "-j, --jobs", "--limit-rate", "Ctrl-C"):
            self.assertIn(words, usage)
        for words in ("--play-info", "Exit status", "Examples", "SIGTERM", "Input file", "https://", "Redirects",
                      "[::1]", "LMVOD_CA_FILE", "CAFile"):
            self.assertIn(words, done.stdout)
        done = subprocess.run([PROGRAM, "-V"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, r"^lmvod-download \d+\.\d+\.\d+\ncomponent: liblmvoddownload \d+\.\d+\.\d+ \(/")


if __name__ == "__main__":
    unittest.main()
