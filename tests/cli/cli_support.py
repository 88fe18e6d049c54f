"""What the command-line tests share: the program and the titles from the
environment (set by CTest), a stand-in per test, and helpers that read its
control endpoint and make plain files.

Environment: LMVOD_CLI (the program), LMVOD_EXAMPLE (the example host of
examples/), LMVOD_TITLES (where the titles are made), LMVOD_SOURCE_DIR; and
LMVOD_IN_FLIGHT when a run sets it.
"""

import fcntl
import json
import os
import pty
import random
import shutil
import socket
import subprocess
import struct
import sys
import tempfile
import termios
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
# Requests of one download in flight at once, as the component reads its
# setting (default 4).
IN_FLIGHT = int(os.environ.get("LMVOD_IN_FLIGHT") or 4)


def make_titles(sets):
    subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tests/fixtures/make_titles.py"), TITLES]
                   + [a for s in sets for a in ("--set", s)], check=True, capture_output=True)


class StandInTest(unittest.TestCase):
    """A stand-in per test, a temporary folder, and plain files under the
    titles folder that are removed afterwards."""

    title_sets = ("av2",)

    @classmethod
    def setUpClass(cls):
        if not PROGRAM or not TITLES:
            raise unittest.SkipTest("LMVOD_CLI and LMVOD_TITLES are set by CTest")
        os.environ["LMVOD_ACCESS_SECRET"] = SECRET
        make_titles(cls.title_sets)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lmvod-cli-")
        self.standin = lmvod_standin.StandIn(TITLES, SECRET,
                                             peer_name="MeshKeeper_cli_%d" % os.getpid()).start()
        self.plain_files = []

    def tearDown(self):
        self.standin.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
        for path in self.plain_files:
            os.remove(path)

    # ---- the stand-in

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.standin.control_port, path),
                                    data=data, timeout=10) as answer:
            return json.loads(answer.read())

    def play_url(self, title):
        return "http://127.0.0.1:%d/play/%s" % (self.standin.control_port, title)

    def ruvo_requests(self):
        return self.control("/requests?server=ruvo")["requests"]

    def sent(self, requests, kind):
        return sum(r.get("body_bytes_sent") or 0 for r in requests if r.get("kind") == kind)

    def media_bytes(self, title):
        play = self.control("/play/" + title)
        return sum(s["size"] - s["head_length"] for s in play["segments"])

    def make_plain_file(self, size, name=None):
        """A plain file of random bytes served by the content network: its
        link and its bytes."""
        name = name or "cli-plain-%d-%d.bin" % (os.getpid(), len(self.plain_files))
        path = os.path.join(TITLES, name)
        data = random.Random(size + len(self.plain_files)).randbytes(size)
        with open(path, "wb") as f:
            f.write(data)
        self.plain_files.append(path)
        return "http://127.0.0.1:%d/%s" % (self.standin.cdn_port, urllib.request.quote(name)), data

    def refusing_port(self):
        """A port on 127.0.0.1 that refuses every connection until the test
        ends: a socket bound to it and never listened on. While the socket
        is held no other program can take the port, as one can a port
        closed after use when tests run side by side."""
        s = socket.socket()
        self.addCleanup(s.close)
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

    # ---- the program

    def command(self, link=None, save=None, play_info=None, port=None, extra=()):
        argv = [PROGRAM, "--port", str(port or self.standin.ruvo_port)]
        if play_info:
            argv += ["--play-info", play_info]
        argv += list(extra)
        return argv + [a for a in (link, save) if a]

    def run_program(self, argv, **kwargs):
        done = subprocess.run(argv, capture_output=True, text=True, timeout=RUN_LIMIT, **kwargs)
        return done.returncode, done.stderr

    def run_on_terminal(self, argv, columns):
        """Runs argv with its standard error on a terminal of the given width;
        the exit status and everything written to that terminal."""
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        seen = bytearray()
        while True:
            try:
                piece = os.read(master, 65536)
            except OSError:  # the terminal's last writer is gone
                break
            if not piece:
                break
            seen += piece
        os.close(master)
        return process.wait(timeout=RUN_LIMIT), seen.decode("utf-8", "replace")

    def run_until(self, argv, condition, signals, **kwargs):
        """Starts argv, sends the signals once condition() holds, and returns
        the exit status and standard error."""
        process = subprocess.Popen(argv, stderr=subprocess.PIPE, text=True, **kwargs)
        try:
            deadline = time.monotonic() + RUN_LIMIT
            while not condition():
                self.assertIsNone(process.poll(), "the run ended before it could be interrupted")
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

    # ---- results

    def assert_plays_as_source(self, title, path):
        done = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tests/mp4_e2e/verify.py"),
                               os.path.join(TITLES, title, "source.mp4"), path],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def assert_only_result(self, save):
        self.assertTrue(os.path.isfile(save))
        self.assertFalse(os.path.exists(save + ".lmd"))
        self.assertFalse(os.path.exists(save + ".lmd.cfg"))

    def assert_file_is(self, path, data):
        with open(path, "rb") as f:
            self.assertTrue(f.read() == data, path + " differs from what was served")
