"""lmvod-download tried with the habits of curl, wget and aria2c users: what
those habits meant elsewhere is either done here or refused with the reason
before anything starts, and what the screen says is the truth (the cause of
a failure, a retry, text from outside shown escaped). Against the stand-in,
the files checked on disk and the requests in its record.

Environment (set by CTest): see cli_support.
"""

import os
import re
import socket
import subprocess
import threading
import unittest

from cli_support import PROGRAM, StandInTest


class OneAnswerServer:
    """Answers every connection on 127.0.0.1 with the same bytes, then closes
    it; counts the requests it read."""

    def __init__(self, answer):
        self.answer = answer
        self.requests = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                head = b""
                while b"\r\n\r\n" not in head:
                    piece = conn.recv(4096)
                    if not piece:
                        break
                    head += piece
                self.requests.append(head)
                conn.sendall(self.answer)

    def close(self):
        self.sock.close()


class HabitsTest(StandInTest):
    title_sets = ("av2",)

    def write(self, name, text, mode="w"):
        path = os.path.join(self.dir, name)
        with open(path, mode) as f:
            f.write(text)
        return path

    def cdn_requests(self):
        return self.control("/requests?server=cdn")["requests"]

    def test_what_cannot_work_is_refused_before_anything_starts(self):
        link, _ = self.make_plain_file(1000, "habit.bin")
        other, _ = self.make_plain_file(1000, "other.bin")
        cdn = self.standin.cdn_port
        two_links = self.write("two.txt", "%s %s\n" % (link, other))
        mirror = self.write("mirror.txt", "%s\n   out=%s\n" % (link, other))
        escape = self.write("escape.txt", "%s out=../escape.bin\n" % link)
        absolute = self.write("absolute.txt", "%s %s\n" % (link, os.path.join(self.dir, "abs.bin")))
        long_line = self.write("long.txt", "http://127.0.0.1:%d/%s\n" % (cdn, "a" * 70000))
        cases = [
            # name, arguments after the options, words on standard error
            ("curl's -C - (resume)", ["-C", "-", link], "to resume, run the same command again"),
            ("-C- attached", ["-C-", link], "to resume, run the same command again"),
            ("-o - (standard output)", ["-o", "-", link], "the save path - (standard output) cannot be used"),
            ("SAVE_PATH -", [link, "-"], "the save path - (standard output) cannot be used"),
            ("-o /dev/null", ["-o", "/dev/null", link],
             "the save path /dev/null is a device, not a regular file: the download component needs a regular "
             "file it can seek in"),
            ("two links on a line", ["-i", two_links],
             "%s:1: a second LINK \"%s\" on the line" % (two_links, other)),
            ("a link as out=", ["-i", mirror], "%s:2: the save path %s holds \"://\"" % (mirror, other)),
            ("-o with a link", ["-o", other, link], "holds \"://\", like a LINK"),
            ("out=../ leaves the folder", ["-C", os.path.join(self.dir, "out"), "-i", escape],
             "%s:1: the save path ../escape.bin leaves the save folder" % escape),
            ("an absolute save path in a list", ["-i", absolute], "%s:1: the save path /" % absolute),
            ("a line over 64 KiB", ["-i", long_line], "%s:1: the line is longer than 65536 bytes" % long_line),
            ("port over 65535", ["http://127.0.0.1:70000/x.bin"], "its port \"70000\" is not a number from 1"),
            ("port 0", ["http://127.0.0.1:0/x.bin"], "is not a number from 1 to 65535"),
            ("user:password@", ["http://user:secret@127.0.0.1:%d/habit.bin" % cdn],
             "it holds a user name or password"),
            ("unknown scheme", ["ftp://127.0.0.1/x.bin"], "its scheme ftp:// is not one of http://, https://"),
            ("scheme in capitals", ["HTTP://127.0.0.1:%d/habit.bin" % cdn], "write its scheme in lower case"),
            ("no path", ["-o", "x.bin", "http://127.0.0.1:%d" % cdn], "it has no path after its host"),
        ]
        for name, args, words in cases:
            with self.subTest(name):
                self.control("/requests/reset", {})
                before = sorted(os.listdir(self.dir))
                rc, err = self.run_program(self.command(extra=args), cwd=self.dir)
                self.assertEqual(rc, 2, err)
                self.assertIn(words, err)
                self.assertEqual(sorted(os.listdir(self.dir)), before, "a refused command made files")
                self.assertEqual(self.control("/requests")["requests"], [], "a refused command sent a request")

    def test_a_long_line_on_standard_input_is_refused_without_reading_it_all(self):
        # 200 MB on one line: refused at the first 64 KiB, long before the
        # rest is written (the writer sees the pipe closed).
        process = subprocess.Popen(self.command(extra=["-i", "-"]), stdin=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        written = 0
        try:
            process.stdin.write("http://127.0.0.1:1/")
            chunk = "a" * (1 << 20)
            while written < 200 << 20:
                process.stdin.write(chunk)
                written += len(chunk)
        except BrokenPipeError:
            pass
        finally:
            try:
                process.stdin.close()
            except BrokenPipeError:
                pass
        err = process.stderr.read()
        process.stderr.close()
        self.assertEqual(process.wait(timeout=60), 2, err)
        self.assertIn("standard input:1: the line is longer than 65536 bytes", err)
        self.assertLess(written, 200 << 20, "the whole line was read")

    def test_continue_skips_only_a_file_of_the_links_size(self):
        size = 300_000
        link, data = self.make_plain_file(size)
        same_size = bytes(size)  # not the link's bytes, but its size
        cases = [
            # name, file at the save path before, options, whether it is fetched, words on standard error
            ("the link's size", same_size, ["-c"], False, "skipped %s: it is complete, 300000 bytes"),
            ("-qc combined", same_size, ["-qc"], False, None),
            ("truncated", data[:100_000], ["-c"], True,
             "fetching %s again: it holds 100000 bytes, the link 300000 (-c)"),
            ("longer", data + b"x", ["-c"], True, "fetching %s again: it holds 300001 bytes"),
            ("empty", b"", ["-c"], True, "fetching %s again: it holds 0 bytes"),
        ]
        for name, before, options, fetched, words in cases:
            with self.subTest(name):
                save = os.path.join(self.dir, name.replace(" ", "_") + ".bin")
                with open(save, "wb") as f:
                    f.write(before)
                rc, err = self.run_program(self.command(link, save, extra=options))
                self.assertEqual(rc, 0, err)
                self.assert_only_result(save)
                self.assert_file_is(save, data if fetched else before)
                if words:
                    self.assertIn(words % save, err)
                else:
                    self.assertEqual(err, "")

        # A finished title is skipped; its heads are asked, its media not
        # fetched again.
        save = os.path.join(self.dir, "title.mp4")
        argv = self.command("lmvoddownload://av2", save, self.play_url("av2"))
        rc, err = self.run_program(argv)
        self.assertEqual(rc, 0, err)
        with open(save, "rb") as f:
            finished = f.read()
        rc, err = self.run_program(argv[:1] + ["-c"] + argv[1:])
        self.assertEqual(rc, 0, err)
        self.assertIn("skipped %s: it is complete" % save, err)
        self.assert_only_result(save)
        self.assert_file_is(save, finished)

    def test_a_failure_before_the_transfer_says_its_cause(self):
        missing = "http://127.0.0.1:%d/no-such-file.bin" % self.standin.cdn_port
        refused = self.refusing_port()
        cases = [
            # name, link, headline, detail
            ("404", missing, "the link's server has no such file (HTTP 404)",
             "404 Not Found from 127.0.0.1:%d for /no-such-file.bin" % self.standin.cdn_port),
            ("refused connection", "http://127.0.0.1:%d/x.bin" % refused,
             "the link's server refused the connection (nothing listens on its port)",
             "connection refused by 127.0.0.1:%d" % refused),
            # The name the resolver tests use; the detail goes on with the
            # resolver's word (no such host, or no name service).
            ("unknown host", "http://no-such-host.invalid/x.bin",
             "the link's host name could not be resolved (unknown host, or no name service)",
             "no address for no-such-host.invalid: "),
        ]
        for name, link, headline, detail in cases:
            with self.subTest(name):
                rc, err = self.run_program(self.command(link, os.path.join(self.dir, "x.bin")))
                self.assertEqual(rc, 1, err)
                self.assertIn("lmvod-download: %s. (code -18: Download request head error)\n  %s"
                              % (headline, detail), err)
                self.assertNotIn("size could not be learned", err)

    def test_a_tls_refusal_says_so(self):
        from lmvod_standin import StandIn
        from cli_support import SECRET, TITLES
        tls = StandIn(TITLES, SECRET, peer_name="MeshKeeper_clitls_%d" % os.getpid(),
                      tls_dir=os.path.join(self.dir, "tls")).start()
        try:
            link = "https://127.0.0.1:%d/av2/source.mp4" % tls.ports()["cdn_https_self_signed"]
            rc, err = self.run_program(self.command(link, os.path.join(self.dir, "tls.mp4")))
        finally:
            tls.stop()
        self.assertEqual(rc, 1, err)
        self.assertIn("lmvod-download: the secure connection (https) to the link's server was refused", err)

    def test_retries_of_a_refused_connection_show(self):
        port = self.refusing_port()
        rc, err = self.run_program(self.command("http://127.0.0.1:%d/x.bin" % port, os.path.join(self.dir, "x.bin")))
        self.assertEqual(rc, 1, err)
        for attempt in (2, 3):
            self.assertIn("connection refused by 127.0.0.1:%d; trying again (attempt %d of 3)\n" % (port, attempt),
                          err)
        # In order, between the stage and the failure.
        self.assertLess(err.index("asking size"), err.index("attempt 2 of 3"))
        self.assertLess(err.index("attempt 3 of 3"), err.index("refused the connection"))

    def test_a_redirect_without_a_location_fails_before_anything_is_reserved(self):
        for location in ("Location:\r\n", "Location:    \r\n"):
            with self.subTest(location=location):
                self.control("/requests/reset", {})
                server = OneAnswerServer(b"HTTP/1.1 302 Found\r\n" + location.encode() +
                                         b"Content-Length: 1073741824\r\nConnection: close\r\n\r\nhello")
                save = os.path.join(self.dir, "moved.bin")
                try:
                    rc, err = self.run_program(self.command("http://127.0.0.1:%d/moved.bin" % server.port, save))
                finally:
                    server.close()
                self.assertEqual(rc, 1, err)
                self.assertIn("(code -18: Download request head error)\n  redirect 302 from 127.0.0.1:%d for "
                              "/moved.bin with an empty Location" % server.port, err)
                self.assertEqual(os.listdir(self.dir), [])
                self.assertEqual(self.ruvo_requests(), [], "the accelerator was asked")

    def test_the_fragment_is_not_sent(self):
        link, data = self.make_plain_file(50_000, "frag.bin")
        save = os.path.join(self.dir, "frag.bin")
        rc, err = self.run_program(self.command(link + "#t=10", save))
        self.assertEqual(rc, 0, err)
        self.assert_file_is(save, data)
        targets = [r["target"] for r in self.cdn_requests()]
        self.assertTrue(targets, "no request reached the content network")
        for target in targets:
            self.assertNotIn("#", target)

    def test_an_unreadable_ca_file_is_a_warning(self):
        link, data = self.make_plain_file(10_000)
        save = os.path.join(self.dir, "ca.bin")
        missing = os.path.join(self.dir, "no-such-ca.pem")
        done = subprocess.run(self.command(link, save), capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, LMVOD_CA_FILE=missing))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("lmvod-download: warning: LMVOD_CA_FILE names %s, which cannot be read (No such file or "
                      "directory); https links are checked against the system's certificates only" % missing,
                      done.stderr)
        self.assert_file_is(save, data)

    def test_text_from_outside_reaches_the_screen_escaped(self):
        # A file name with a terminal's title sequence, fetched by its
        # percent-encoded link, and a list line with control characters.
        name = "\x1b]0;pwned\x07.bin"
        link, data = self.make_plain_file(20_000, name)
        other, _ = self.make_plain_file(20_000)
        rc, err = self.run_program(self.command(extra=["-j", "2", link, other]), cwd=self.dir)
        self.assertEqual(rc, 0, err)
        self.assert_file_is(os.path.join(self.dir, name), data)
        self.assertIn("saved \\x1B]0;pwned\\x07.bin (", err)
        self.assertRegex(err, r"(?m)^  done +\\x1B\]0;pwned\\x07\.bin +%s$" % re.escape(link))
        self.assertNotRegex(err, "[\x00-\x08\x0b-\x1f\x7f]")

        bad = self.write("bad.txt", "\x1b[2J\x1b]0;list\x07 not a link\n")
        rc, err = self.run_program(self.command(extra=["-i", bad]))
        self.assertEqual(rc, 2, err)
        self.assertIn("%s:1: \"\\x1B[2J\\x1B]0;list\\x07\" is not a LINK" % bad, err)
        self.assertNotRegex(err, "[\x00-\x08\x0b-\x1f\x7f]")


if __name__ == "__main__":
    unittest.main()
