"""lmvod-download driven as a user drives it: the built program run as a
child process against the stand-in accelerator and content network, with
titles made by ffmpeg, the results checked on disk and in the stand-in's
request record.

Environment (set by CTest): LMVOD_CLI (the program), LMVOD_EXAMPLE (the
example host of examples/), LMVOD_TITLES (where the titles are made),
LMVOD_SOURCE_DIR.
"""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import lmvod_standin

SECRET = "Cl1Ho5t"
PROGRAM = os.environ.get("LMVOD_CLI", "")
EXAMPLE = os.environ.get("LMVOD_EXAMPLE", "")
TITLES = os.environ.get("LMVOD_TITLES", "")
SOURCE_DIR = os.environ.get("LMVOD_SOURCE_DIR", "")
RUN_LIMIT = 120  # seconds for one run of the program


def make_titles(sets):
    subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tests/fixtures/make_titles.py"), TITLES]
                   + [a for s in sets for a in ("--set", s)], check=True, capture_output=True)


class CliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PROGRAM or not TITLES:
            raise unittest.SkipTest("LMVOD_CLI and LMVOD_TITLES are set by CTest")
        os.environ["LMVOD_ACCESS_SECRET"] = SECRET
        make_titles(["av30", "av2"])

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lmvod-cli-")
        self.standin = lmvod_standin.StandIn(TITLES, SECRET,
                                             peer_name="MeshKeeper_cli_%d" % os.getpid()).start()
        self.plain = None

    def tearDown(self):
        self.standin.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.plain:
            os.remove(self.plain)

    # ---- helpers

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.standin.control_port, path),
                                    data=data, timeout=10) as answer:
            return json.loads(answer.read())

    def play_url(self, title):
        return "http://127.0.0.1:%d/play/%s" % (self.standin.control_port, title)

    def command(self, link, save, play_info=None, port=None, extra=()):
        argv = [PROGRAM, "--port", str(port or self.standin.ruvo_port)]
        if play_info:
            argv += ["--play-info", play_info]
        return argv + list(extra) + [link, save]

    def run_program(self, argv):
        done = subprocess.run(argv, capture_output=True, text=True, timeout=RUN_LIMIT)
        return done.returncode, done.stderr

    def ruvo_requests(self):
        return self.control("/requests?server=ruvo")["requests"]

    def sent(self, requests, kind):
        return sum(r.get("body_bytes_sent") or 0 for r in requests if r.get("kind") == kind)

    def assert_plays_as_source(self, title, path):
        done = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tests/mp4_e2e/verify.py"),
                               os.path.join(TITLES, title, "source.mp4"), path],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def assert_only_result(self, save):
        self.assertTrue(os.path.isfile(save))
        self.assertFalse(os.path.exists(save + ".lmd"))
        self.assertFalse(os.path.exists(save + ".lmd.cfg"))

    def make_plain_file(self, size):
        name = "cli-plain-%d.bin" % os.getpid()
        self.plain = os.path.join(TITLES, name)
        data = random.Random(size).randbytes(size)
        with open(self.plain, "wb") as f:
            f.write(data)
        return "http://127.0.0.1:%d/%s" % (self.standin.cdn_port, name), data

    def media_bytes(self, title):
        play = self.control("/play/" + title)
        return sum(s["size"] - s["head_length"] for s in play["segments"])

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
                # Not a terminal: plain progress lines, the stage words, the result.
                self.assertIn("downloading\n", err)
                self.assertIn("100%", err)
                self.assertNotIn("\r", err)
                self.assertIn("saved " + save, err)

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
                with open(save, "rb") as f:
                    self.assertTrue(f.read() == data)

    # ---- suspend and resume

    def interrupt_when_half_sent(self, argv, title, signals):
        """Starts argv, sends the signals once the accelerator has sent half
        the title's media bytes, and returns the exit status, standard error
        and the bytes sent by then."""
        half = self.media_bytes(title) // 2
        process = subprocess.Popen(argv, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + RUN_LIMIT
            while self.sent(self.ruvo_requests(), "play") < half:
                self.assertIsNone(process.poll(), "the download ended before it could be interrupted")
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.02)
            for s in signals:
                process.send_signal(s)
            _, err = process.communicate(timeout=RUN_LIMIT)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        return process.returncode, err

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
                self.assertIn("resuming", err)
                second_requests = self.ruvo_requests()
                second = self.sent(second_requests, "play")
                # The heads are not asked again, and only what was missing is:
                # the two runs together fetched the media once, plus at most
                # the piece in flight when the first run stopped.
                self.assertEqual([r for r in second_requests if r.get("kind") == "headonly"], [])
                self.assertLess(second, media)
                self.assertGreaterEqual(first + second, media)
                self.assertLessEqual(first + second - media, largest)
                self.assert_only_result(save)
                self.assert_plays_as_source(title, save)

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
        cases = [
            # name, argv, environment changes, exit status, words on standard error
            ("folder cannot be created", self.command(link, os.path.join(blocker, "sub", "x.bin")), {},
             6, "cannot create"),
            ("no play information", [PROGRAM, "lmvoddownload://av2", save], {}, 2, "needs --play-info"),
            ("play information not JSON", self.command("lmvoddownload://av2", save, bad_json), {}, 2,
             "not a JSON object"),
            ("bad port", [PROGRAM, "--port", "70000", link, save], {}, 2, "1 to 65535"),
            ("one argument", [PROGRAM, link], {}, 2, "LINK and a SAVE_PATH"),
            ("library missing", self.command(link, save), {"LMVOD_DOWNLOAD_LIBRARY": "/nonexistent/lib.so"},
             3, "cannot load the download component"),
        ]
        for name, argv, env, status, words in cases:
            with self.subTest(name):
                done = subprocess.run(argv, capture_output=True, text=True, timeout=RUN_LIMIT,
                                      env=dict(os.environ, **env))
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(words, done.stderr)

        # The accelerator stopped: a segmented title (play information saved
        # while it ran) and a plain link, at the port it used to have.
        port = self.standin.ruvo_port
        self.standin.stop()
        for name, argv in [("segmented", self.command("lmvoddownload://av2", save, play_file, port)),
                           ("plain", self.command(link, os.path.join(self.dir, "p.bin"), port=port))]:
            with self.subTest("accelerator stopped, " + name):
                rc, err = self.run_program(argv)
                self.assertEqual(rc, 4, err)
                self.assertIn("the accelerator is not running", err)

    def test_help_explains_with_examples(self):
        done = subprocess.run([PROGRAM, "--help"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0)
        for words in ("Usage: lmvod-download", "--play-info", "Exit status", "Examples", "SIGTERM"):
            self.assertIn(words, done.stdout)


if __name__ == "__main__":
    unittest.main()
