"""lmvod-download.exe under Wine against the stand-in on the Linux side:
a segmented title and plain links (http and https) downloaded, a run
killed in the middle and the same command run again, Ctrl-C suspending a
run and the same command resuming it, and the component reached through
the class registered with regsvr32 instead of the DLL beside the program.

The stand-in runs in this process on 127.0.0.1; the program runs through
scripts/wine-run.sh in the test run's Wine prefix and sees the Linux
folders through drive Z:. A run is slowed with the stand-in's rate fault so
that it can be interrupted in the middle; nothing is timed otherwise.

A title's files left by a killed run are also finished by the Linux build's
program, and the other way round.

Environment (set by CTest): LMVOD_CLI_EXE, LMVOD_WINE_RUN, LMVOD_TITLES,
LMVOD_SOURCE_DIR, LMVOD_WINE_PREFIX, LMVOD_LINUX_CLI.
"""

import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

import lmvod_standin

SECRET = "W1neCl9"
PROGRAM = os.environ.get("LMVOD_CLI_EXE", "")
# The Linux build's program, for the files that pass between the homes.
LINUX_PROGRAM = os.environ.get("LMVOD_LINUX_CLI", "")
WINE_RUN = os.environ.get("LMVOD_WINE_RUN", "")
TITLES = os.environ.get("LMVOD_TITLES", "")
SOURCE_DIR = os.environ.get("LMVOD_SOURCE_DIR", "")
TITLE = "av2"
RUN_LIMIT = 120  # seconds for one run: Wine starts slowly on a busy machine


def windows_path(path):
    """The path as a Windows program under Wine sees it (drive Z: is /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_tool(name):
    """A program of Wine's own (regsvr32) run in the test run's prefix."""
    wine = "/usr/lib/wine/wine64" if os.path.exists("/usr/lib/wine/wine64") else "wine64"
    env = dict(os.environ, WINEPREFIX=os.environ["LMVOD_WINE_PREFIX"], WINEDEBUG="-all")
    return [wine, name], env


class WineCliTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not PROGRAM or not WINE_RUN or not TITLES:
            raise unittest.SkipTest("LMVOD_CLI_EXE, LMVOD_WINE_RUN and LMVOD_TITLES are set by CTest")
        os.environ["LMVOD_ACCESS_SECRET"] = SECRET
        # Wine itself, not under a virtual display (the program finds the
        # accelerator by --port, not by its window): a signal sent to the
        # process started here reaches the program.
        os.environ["LMVOD_WINE_XVFB"] = ""
        # Wine names Linux files in the locale's encoding: UTF-8 here.
        os.environ.setdefault("LANG", "C.UTF-8")
        subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tests/fixtures/make_titles.py"), TITLES,
                        "--set", TITLE], check=True, capture_output=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lmvod-wine-cli-")
        self.standin = lmvod_standin.StandIn(TITLES, SECRET, peer_name="MeshKeeper_wcli_%d" % os.getpid(),
                                             tls_dir=os.path.join(self.dir, "tls")).start()
        self.plain_files = []
        # The program and the DLL beside it, in a folder of the test's own.
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        self.exe = os.path.join(self.bin, "lmvod-download.exe")
        shutil.copyfile(PROGRAM, self.exe)
        shutil.copyfile(os.path.join(os.path.dirname(PROGRAM), "lmvoddownload.dll"),
                        os.path.join(self.bin, "lmvoddownload.dll"))
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.work)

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

    def make_plain_file(self, size):
        name = "wine-cli-%d-%d.bin" % (os.getpid(), len(self.plain_files))
        path = os.path.join(TITLES, name)
        data = random.Random(size + len(self.plain_files)).randbytes(size)
        with open(path, "wb") as f:
            f.write(data)
        self.plain_files.append(path)
        return name, data

    # ---- the program

    def command(self, link, save, extra=()):
        return ([WINE_RUN, self.exe, "--port", str(self.standin.ruvo_port)] + list(extra) +
                [link, windows_path(os.path.join(self.work, save))])

    def run_program(self, argv, env=None):
        done = subprocess.run(argv, capture_output=True, timeout=RUN_LIMIT, env=env)
        return done.returncode, done.stderr.decode("utf-8", "replace")

    def start_slowed(self, argv, save):
        """Starts argv and returns it with the lines of its standard error
        (a list that a thread fills) once the run has said that a fifth of
        the file is there and its resume record holds the saved plan (the
        accelerator is paced)."""
        process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(
            line.decode("utf-8", "replace") for line in process.stderr), daemon=True)
        reader.start()
        record = os.path.join(self.work, save + ".lmd.cfg")
        # A progress line of 20 % or more (lines come per tenth, paced, so
        # the first past 20 % may say 21 %).
        fifth = re.compile(r"^ *([2-9]\d|100)%")
        deadline = time.monotonic() + RUN_LIMIT
        while not (any(fifth.match(line) for line in lines) and os.path.exists(record) and
                   os.path.getsize(record) > 0):
            if process.poll() is not None:
                reader.join(10)
                self.fail("the run ended before it could be interrupted: " + "".join(lines))
            self.assertLess(time.monotonic(), deadline, "the download did not get under way")
            time.sleep(0.05)
        return process, reader, lines

    def assert_only_result(self, save, data):
        path = os.path.join(self.work, save)
        with open(path, "rb") as f:
            self.assertTrue(f.read() == data, path + " differs from what was served")
        self.assertFalse(os.path.exists(path + ".lmd"))
        self.assertFalse(os.path.exists(path + ".lmd.cfg"))

    # ---- the cases

    def test_title_and_plain_links(self):
        """A title by its play information URL, a plain http link and a plain
        https link checked against the test CA given by LMVOD_CA_FILE."""
        play = "http://127.0.0.1:%d/play/%s" % (self.standin.control_port, TITLE)
        status, err = self.run_program(self.command("lmvoddownload://" + TITLE, TITLE + ".mp4",
                                                    ("--play-info", play)))
        self.assertEqual(status, 0, err)
        self.assertIn("saved Z:", err)
        done = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tests/mp4_e2e/verify.py"),
                               os.path.join(TITLES, TITLE, "source.mp4"), os.path.join(self.work, TITLE + ".mp4")],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        # A save path beyond the ANSI code page reaches the program through
        # the wide command line and is shown as UTF-8.
        name, data = self.make_plain_file(700_000)
        save = "plain-\u00e9\u65e5\u672c.bin"
        status, err = self.run_program(self.command("http://127.0.0.1:%d/%s" % (self.standin.cdn_port, name),
                                                    save))
        self.assertEqual(status, 0, err)
        self.assertIn(save + " (684 KiB, 700000 bytes)", err)
        self.assert_only_result(save, data)

        # A list's save path stays inside the save folder, with either
        # separator.
        with open(os.path.join(self.work, "list.txt"), "w") as f:
            f.write("http://127.0.0.1:%d/%s ..\\up.bin\n" % (self.standin.cdn_port, name))
        status, err = self.run_program([WINE_RUN, self.exe, "--port", str(self.standin.ruvo_port), "-i",
                                        windows_path(os.path.join(self.work, "list.txt"))])
        self.assertEqual(status, 2, err)
        self.assertIn("leaves the save folder", err)

        ports = self.standin.ports()
        env = dict(os.environ, LMVOD_CA_FILE=windows_path(ports["tls_ca_file"]))
        https = "https://127.0.0.1:%d/%s" % (ports["cdn_https"], name)
        status, err = self.run_program(self.command(https, "secure.bin"), env)
        self.assertEqual(status, 0, err)
        self.assert_only_result("secure.bin", data)
        # Without the test CA the certificate is refused, as on Linux.
        status, err = self.run_program(self.command(https, "refused.bin"))
        self.assertEqual(status, 1, err)
        self.assertIn("the secure connection (https) to the link's server was refused", err)

    def test_killed_run_resumes(self):
        """Killed in the middle (the Wine process ends at once, as a closed
        window or a crash would end it), the same command fetches only what
        is missing and the finished file is the served one."""
        name, data = self.make_plain_file(3_000_000)
        self.control("/faults", {"kind": "rate", "bytes_per_second": 150_000, "match": "download"})
        argv = self.command("http://127.0.0.1:%d/%s" % (self.standin.cdn_port, name), "killed.bin")
        process, reader, _ = self.start_slowed(argv, "killed.bin")
        process.kill()
        process.wait(timeout=RUN_LIMIT)
        reader.join(RUN_LIMIT)
        process.stderr.close()
        self.assertTrue(os.path.exists(os.path.join(self.work, "killed.bin.lmd")))
        self.control("/faults/reset", {})
        status, err = self.run_program(argv)
        self.assertEqual(status, 0, err)
        self.assertIn("resuming: ", err)
        self.assert_only_result("killed.bin", data)

    def test_files_of_one_home_are_resumed_by_the_other(self):
        """A title's partial file and resume record left by a killed run of
        the Linux program are taken over by the Windows program, and the
        other way round: the files of both homes are the same."""
        if not LINUX_PROGRAM or not os.access(LINUX_PROGRAM, os.X_OK):
            self.skipTest("no Linux build of lmvod-download at %r (LMVOD_LINUX_CLI)" % LINUX_PROGRAM)
        play = "http://127.0.0.1:%d/play/%s" % (self.standin.control_port, TITLE)
        link = "lmvoddownload://" + TITLE

        def linux(save):
            return [LINUX_PROGRAM, "--port", str(self.standin.ruvo_port), "--play-info", play, link,
                    os.path.join(self.work, save)]

        def windows(save):
            return self.command(link, save, ("--play-info", play))

        for first, then, save in ((linux, windows, "from-linux.mp4"), (windows, linux, "from-windows.mp4")):
            with self.subTest(save):
                self.control("/faults", {"kind": "rate", "bytes_per_second": 3000, "match": "play"})
                process, reader, _ = self.start_slowed(first(save), save)
                process.kill()
                process.wait(timeout=RUN_LIMIT)
                reader.join(RUN_LIMIT)
                process.stderr.close()
                self.control("/faults/reset", {})
                status, err = self.run_program(then(save))
                self.assertEqual(status, 0, err)
                self.assertIn("resuming: ", err)
                out = os.path.join(self.work, save)
                done = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tests/mp4_e2e/verify.py"),
                                       os.path.join(TITLES, TITLE, "source.mp4"), out],
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertFalse(os.path.exists(out + ".lmd") or os.path.exists(out + ".lmd.cfg"))

    def test_ctrl_c_suspends_and_the_same_command_resumes(self):
        """Ctrl-C (Wine passes SIGINT on to the console's control handler as
        CTRL_C_EVENT) suspends the run: exit status 130, the partial file and
        its record stay; the same command finishes the file."""
        name, data = self.make_plain_file(3_000_000)
        self.control("/faults", {"kind": "rate", "bytes_per_second": 150_000, "match": "download"})
        argv = self.command("http://127.0.0.1:%d/%s" % (self.standin.cdn_port, name), "paused.bin")
        process, reader, lines = self.start_slowed(argv, "paused.bin")
        process.send_signal(signal.SIGINT)
        process.wait(timeout=RUN_LIMIT)
        reader.join(RUN_LIMIT)
        process.stderr.close()
        err = "".join(lines)
        self.assertEqual(process.returncode, 130, err)
        self.assertIn("interrupted, suspending", err)
        self.assertIn("run the same command again to continue", err)
        partial = os.path.join(self.work, "paused.bin.lmd")
        self.assertTrue(os.path.getsize(partial + ".cfg") > 0)
        self.control("/faults/reset", {})
        status, err = self.run_program(argv)
        self.assertEqual(status, 0, err)
        self.assertIn("resuming: ", err)
        self.assert_only_result("paused.bin", data)

    def test_registered_class(self):
        """With LMVOD_DOWNLOAD_LIBRARY=registered the program creates the
        object through CoCreateInstance's class object, from the DLL that
        regsvr32 registered (a copy in a folder of its own, not the one
        beside the program); unregistered, it says so and exits 3."""
        registered = os.path.join(self.dir, "registered")
        os.mkdir(registered)
        dll = os.path.join(registered, "lmvoddownload.dll")
        shutil.copyfile(os.path.join(self.bin, "lmvoddownload.dll"), dll)
        os.remove(os.path.join(self.bin, "lmvoddownload.dll"))
        name, data = self.make_plain_file(500_000)
        argv = self.command("http://127.0.0.1:%d/%s" % (self.standin.cdn_port, name), "com.bin")
        env = dict(os.environ, LMVOD_DOWNLOAD_LIBRARY="registered")
        status, err = self.run_program(argv, env)
        self.assertEqual(status, 3, err)
        self.assertIn("not registered", err)
        regsvr32, wine_env = wine_tool("regsvr32")
        subprocess.run(regsvr32 + ["/s", windows_path(dll)], env=wine_env, check=True, timeout=RUN_LIMIT)
        try:
            version = subprocess.run([WINE_RUN, self.exe, "--version"], capture_output=True, text=True,
                                     timeout=RUN_LIMIT, env=env)
            self.assertEqual(version.returncode, 0, version.stdout + version.stderr)
            self.assertIn(windows_path(dll).lower(), version.stdout.lower())
            self.assertIn("the registered class {0B0A184B-F5D6-4523-BD96-1DE8F5FBB702}", version.stdout)
            # Without the DLL beside it, the program falls back to the
            # registered class by itself.
            status, err = self.run_program(argv)
            self.assertEqual(status, 0, err)
            self.assert_only_result("com.bin", data)
        finally:
            subprocess.run(regsvr32 + ["/s", "/u", windows_path(dll)], env=wine_env, timeout=RUN_LIMIT)


if __name__ == "__main__":
    unittest.main()
