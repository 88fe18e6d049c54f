"""lmvod-download killed with SIGKILL at chosen points of a download, then
the same command run again until it finishes: whatever the point, the
finished file is the one a run without a kill gives, and nothing else is
left beside it.

A kill point is a place where the run is held and a sign that it got
there; nothing is timed:
- a stall of the stand-in holds a request (before its answer's head, or
  after a number of body bytes) and the request record shows the request
  held there;
- standard error is a pipe that this test fills, so that the program's
  host thread blocks on its next status line. Every write to the files and
  every report of the worker goes through the host thread, so the worker
  stops at its next step too. Filled in advance to leave room for exactly
  the first status lines, the pipe becomes full once they are written: the
  run is then between the last of them and the next (say, while the data
  file is sized). Filled once the 90 % line is read, the next line is the
  100 % line, reported once every byte is received and before the finished
  file is moved; the kill comes when the host thread waits on that line.

With several requests in flight, a run that is killed inside one segment may
have others under way; the segments a later run is to be killed in are held
before their answers meanwhile, and after every kill the resumed run must
not ask again for a segment the record has whole.

Environment (set by CTest): LMVOD_CLI, LMVOD_TITLES, LMVOD_SOURCE_DIR, and
LMVOD_IN_FLIGHT when a run sets it.
"""

import fcntl
import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import urllib.request

import lmvod_standin

SECRET = "K1llPt9"
PROGRAM = os.environ.get("LMVOD_CLI", "")
TITLES = os.environ.get("LMVOD_TITLES", "")
SOURCE_DIR = os.environ.get("LMVOD_SOURCE_DIR", "")
TITLE = "av2"  # two segments
PLAIN_SIZE = 600_000
RUN_LIMIT = 60  # seconds for one run or one wait
HOLD = 120  # seconds a stall holds an answer: longer than any case
# Requests of one download in flight at once, as the component reads its
# setting (default 4).
IN_FLIGHT = int(os.environ.get("LMVOD_IN_FLIGHT") or 4)


def complete_segments(record_path):
    """The segments (taskids) whose bytes a resume record has whole: every
    version-2 record after the 1087 bytes of head and head info is a length,
    the url, a zero byte, five 64-bit counters and the taskid."""
    with open(record_path, "rb") as f:
        data = f.read()
    complete, at = set(), 1087
    while at + 49 <= len(data):
        length = struct.unpack_from("<i", data, at)[0]
        cur, total, _begin, cur_offset, end, taskid = struct.unpack_from("<qqqqqi", data, at + 5 + length)
        if cur == total and cur_offset == end:
            complete.add(taskid)
        at += 49 + length
    return complete


def make_titles(sets):
    subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tests/fixtures/make_titles.py"), TITLES]
                   + [a for s in sets for a in ("--set", s)], check=True, capture_output=True)


# ---- kill points
#
# Each is (what it describes, kind, parameters). Kinds:
#   request: a stall fault of the stand-in, then the kill once the record
#            shows the matching request held (server, kind, segment,
#            bytes: None for "held before the head").
#   lines:   standard error filled so that only the given status lines fit;
#            the kill once they are written.
#   move:    the last segment paced, standard error filled after the 90 %
#            line; the kill once the host thread waits on the 100 % line.

def held_request(server, kind, segment=None, after=None):
    return ("request", {"server": server, "kind": kind, "segment": segment, "after": after})


def lines(*words):
    return ("lines", {"words": words})


MOVE = ("move", {})

# Two windows hold nothing a test can see from outside (no request, no
# status line): between the merged head's write and the plan's save, and
# between the move of the finished file and the removal of the record. A
# kill there leaves the files as a kill just after the window does, but for
# one step, which the case does to them before the next run.
EMPTY_RECORD = "the record emptied as it was before the plan's save"
MOVED = "the data file moved to the save path, the record left"

# A segment's media bytes are named by a fraction of them; the head request
# of a segment is held inside its head.
TITLE_CASES = [
    # name, kill points of the successive runs[, the step done after the last]
    ("while the data file is sized", [lines("checking", "allocating")]),
    ("inside the head request of segment 0", [held_request("ruvo", "headonly", 0, 200)]),
    ("inside the head request of the last segment", [held_request("ruvo", "headonly", 1, 200)]),
    ("merged head written, the plan not yet", [held_request("ruvo", "play", 0)], EMPTY_RECORD),
    ("merged head and plan written, segment 0 asked", [held_request("ruvo", "play", 0)]),
    ("a third into segment 0", [held_request("ruvo", "play", 0, 1 / 3)]),
    ("two thirds into segment 0", [held_request("ruvo", "play", 0, 2 / 3)]),
    ("segment boundary, the last segment asked", [held_request("ruvo", "play", 1)]),
    ("half into the last segment", [held_request("ruvo", "play", 1, 1 / 2)]),
    ("the last byte missing", [held_request("ruvo", "play", 1, -1)]),
    ("every byte received, before the move", [MOVE]),
    ("finished file moved, the record not yet removed", [MOVE], MOVED),
    ("inside segment 0, then again inside the last one",
     [held_request("ruvo", "play", 0, 1 / 2), held_request("ruvo", "play", 1, 1 / 2)]),
    ("half into the last segment, then again as the resumed run asks for it",
     [held_request("ruvo", "play", 1, 1 / 2), held_request("ruvo", "play", 1)]),
]

PLAIN_CASES = [
    ("inside the head request", [held_request("cdn", "file")]),
    ("while the data file is sized",
     [lines("checking", "asking size", "allocating")]),
    ("data file sized, the bytes asked", [held_request("ruvo", "download")]),
    ("a quarter in", [held_request("ruvo", "download", None, 1 / 4)]),
    ("half in", [held_request("ruvo", "download", None, 1 / 2)]),
    ("three quarters in", [held_request("ruvo", "download", None, 3 / 4)]),
    ("the last byte missing", [held_request("ruvo", "download", None, -1)]),
    ("every byte received, before the move", [MOVE]),
    ("finished file moved, the record not yet removed", [MOVE], MOVED),
    ("half in, then again three quarters in",
     [held_request("ruvo", "download", None, 1 / 2), held_request("ruvo", "download", None, 3 / 4)]),
    ("half in, then again in the resumed run's length check",
     [held_request("ruvo", "download", None, 1 / 2), held_request("cdn", "file")]),
]


class FilledPipe:
    """A pipe for a child's standard error that this test can fill."""

    def __init__(self):
        self.read_fd, self.write_fd = os.pipe()
        self.capacity = fcntl.fcntl(self.write_fd, getattr(fcntl, "F_GETPIPE_SZ", 1032))
        # A description of its own that does not block, for filling; the
        # child's keeps blocking.
        self.fill_fd = os.open("/proc/self/fd/%d" % self.write_fd, os.O_WRONLY | os.O_NONBLOCK)
        os.set_blocking(self.read_fd, False)
        self.text = b""

    def queued(self):
        return struct.unpack("i", fcntl.ioctl(self.read_fd, termios.FIONREAD, b"\0\0\0\0"))[0]

    def leave_room(self, room):
        """Fills the empty pipe so that exactly `room` more bytes fit."""
        data = b"\0" * (self.capacity - room)
        while data:
            data = data[os.write(self.fill_fd, data):]

    def fill(self):
        """Fills the pipe to the last byte."""
        for size in (self.capacity, 1):
            try:
                while os.write(self.fill_fd, b"\0" * size):
                    pass
            except BlockingIOError:
                pass

    def read_available(self):
        try:
            while True:
                chunk = os.read(self.read_fd, 65536)
                if not chunk:
                    break
                self.text += chunk
        except BlockingIOError:
            pass
        return self.text.decode("utf-8", "replace")

    def close(self):
        for fd in (self.read_fd, self.write_fd, self.fill_fd):
            os.close(fd)


class KillTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PROGRAM or not TITLES:
            raise unittest.SkipTest("LMVOD_CLI and LMVOD_TITLES are set by CTest")
        os.environ["LMVOD_ACCESS_SECRET"] = SECRET
        make_titles([TITLE])
        cls.plain_name = "kill-plain-%d.bin" % os.getpid()
        cls.plain_bytes = random.Random(7).randbytes(PLAIN_SIZE)
        with open(os.path.join(TITLES, cls.plain_name), "wb") as f:
            f.write(cls.plain_bytes)
        cls.dir = tempfile.mkdtemp(prefix="lmvod-kill-")
        cls.standin = lmvod_standin.StandIn(TITLES, SECRET, peer_name="MeshKeeper_kill_%d" % os.getpid()).start()
        cls.outcomes = []
        # The file a run without a kill gives.
        save = os.path.join(cls.dir, "reference.mp4")
        done = subprocess.run(cls.title_command(save), capture_output=True, text=True, timeout=RUN_LIMIT)
        if done.returncode != 0:
            raise AssertionError("the download without a kill failed: " + done.stderr)
        with open(save, "rb") as f:
            cls.title_bytes = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.standin.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)
        os.remove(os.path.join(TITLES, cls.plain_name))
        print("\nkill point | runs killed | what was on disk at each kill | final run", file=sys.stderr)
        for row in cls.outcomes:
            print(" | ".join(row), file=sys.stderr)

    # ---- helpers

    @classmethod
    def control(cls, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (cls.standin.control_port, path),
                                    data=data, timeout=10) as answer:
            return json.loads(answer.read())

    @classmethod
    def title_command(cls, save):
        return [PROGRAM, "--port", str(cls.standin.ruvo_port), "--play-info",
                "http://127.0.0.1:%d/play/%s" % (cls.standin.control_port, TITLE), "lmvoddownload://" + TITLE, save]

    def plain_command(self, save):
        return [PROGRAM, "--port", str(self.standin.ruvo_port),
                "http://127.0.0.1:%d/%s" % (self.standin.cdn_port, self.plain_name), save]

    def media_sizes(self, title):
        """The bytes of each request that a kill point counts in: a
        segment's media for a title, the whole file for a plain link."""
        if not title:
            return {None: PLAIN_SIZE}
        play = self.control("/play/" + TITLE)
        return {s["index"]: s["size"] - s["head_length"] for s in play["segments"]}

    def wait_for(self, what, condition, process):
        deadline = time.monotonic() + RUN_LIMIT
        while True:
            found = condition()
            if found:
                return found
            if process.poll() is not None:
                self.fail("the run ended (status %d) before %s" % (process.returncode, what))
            if time.monotonic() > deadline:
                self.fail("not reached within %d s: %s" % (RUN_LIMIT, what))
            time.sleep(0.005)

    def held(self, point, sizes):
        """The stall fault for a request kill point and the number of body
        bytes at which it holds (None: before the head)."""
        p = point[1]
        fault = {"kind": "stall", "target": p["server"], "match": p["kind"], "seconds": HOLD}
        if p["segment"] is not None:
            fault["segment"] = p["segment"]
        after = p["after"]
        if after is None:
            fault["before_head"] = True
        else:
            size = sizes[p["segment"]]
            if p["kind"] != "headonly":
                after = size - 1 if after == -1 else int(size * after)
            fault["after_bytes"] = after
        return fault, after

    def request_held(self, p, after):
        for r in self.control("/requests?server=" + p["server"])["requests"]:
            if r.get("kind") != p["kind"] or (p["segment"] is not None and r.get("segment") != p["segment"]):
                continue
            if after is None or (r.get("stalled") and r.get("body_bytes_sent", 0) >= after):
                return r
        return None

    @staticmethod
    def wchan(process):
        """Where the program's host thread waits in the kernel."""
        try:
            with open("/proc/%d/wchan" % process.pid) as f:
                return f.read()
        except OSError:
            return ""

    def blocked_on_pipe(self, process, sizes):
        """Whether the host thread waits on its full standard error. Where
        the kernel does not tell, the last answer sent whole stands in."""
        where = self.wchan(process)
        if where not in ("", "0"):
            return "pipe" in where
        last = max(k for k in sizes if k is not None) if None not in sizes else None
        return any(r.get("kind") in ("play", "download") and r.get("segment") == last and r.get("done")
                   for r in self.control("/requests?server=ruvo")["requests"])

    def on_disk(self, save):
        def size(path):
            return os.path.getsize(path) if os.path.exists(path) else None
        return "data %s, record %s" % (size(save + ".lmd"), size(save + ".lmd.cfg"))

    def run_and_kill(self, argv, save, point, want, sizes, later=()):
        """Runs argv until the kill point, kills it, and tells what was on
        disk then. later: the kill points of the runs after this one; the
        segments they hold are held before their answers in this run, so
        that with several requests in flight this run leaves them for the
        later ones (one at a time, they are not asked before this kill)."""
        self.control("/reset", {})
        pipe = FilledPipe()
        try:
            kind, p = point
            for later_kind, q in later:
                if later_kind == "request" and q["segment"] is not None and q["segment"] != p.get("segment"):
                    self.control("/faults", {"kind": "stall", "target": q["server"], "match": q["kind"],
                                             "segment": q["segment"], "before_head": True, "seconds": HOLD})
            if kind == "request":
                fault, after = self.held(point, sizes)
                self.control("/faults", fault)
            elif kind == "lines":
                pipe.leave_room(sum(len(w) + 1 for w in p["words"]))
            else:
                # Paced so that the 90 % line comes well before the last byte.
                last = max(k for k in sizes if k is not None) if None not in sizes else None
                fault = {"kind": "rate", "bytes_per_second": max(sizes[last] // 6, 1),
                         "match": "play" if last is not None else "download"}
                if last is not None:
                    fault["segment"] = last
                self.control("/faults", fault)
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=pipe.write_fd)
            try:
                if kind == "request":
                    self.wait_for("the held request", lambda: self.request_held(p, after), process)
                elif kind == "lines":
                    self.wait_for("the status lines", lambda: pipe.queued() == pipe.capacity, process)
                else:
                    self.wait_for("the 90 % line", lambda: re.search(r"^ 9\d%", pipe.read_available(), re.M),
                                  process)
                    pipe.fill()
                    self.wait_for("the 100 % line held", lambda: self.blocked_on_pipe(process, sizes), process)
                self.assertIsNone(process.poll(), "the run ended before its kill")
                process.send_signal(signal.SIGKILL)
                process.wait(timeout=RUN_LIMIT)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            if kind == "lines":
                self.assertEqual(pipe.read_available()[-sum(len(w) + 1 for w in p["words"]):],
                                 "".join(w + "\n" for w in p["words"]))
            state = self.on_disk(save)
            if kind == "move":
                with open(save + ".lmd", "rb") as f:
                    state += ", every byte in it: %s" % ("yes" if f.read() == want else "no")
            return state
        finally:
            pipe.close()

    def check_cases(self, cases, title):
        want = self.title_bytes if title else self.plain_bytes
        sizes = self.media_sizes(title)
        for name, points, *step in cases:
            with self.subTest(name):
                save = os.path.join(self.dir, "%s-%s" % ("title" if title else "plain", name.replace(" ", "_")),
                                    "movie.mp4" if title else "file.bin")
                argv = self.title_command(save) if title else self.plain_command(save)
                states = [self.run_and_kill(argv, save, point, want, sizes, points[k + 1:])
                          for k, point in enumerate(points)]
                if step == [EMPTY_RECORD]:
                    os.truncate(save + ".lmd.cfg", 0)
                elif step == [MOVED]:
                    os.rename(save + ".lmd", save)
                if step:
                    states[-1] += "; then " + step[0]
                planned = os.path.exists(save + ".lmd") and os.path.exists(save + ".lmd.cfg") and \
                    os.path.getsize(save + ".lmd.cfg") > 0
                complete = complete_segments(save + ".lmd.cfg") if planned else set()
                self.control("/reset", {})
                done = subprocess.run(argv, capture_output=True, text=True, timeout=RUN_LIMIT)
                if title and planned:
                    # A saved plan is taken over: the heads are not asked
                    # again, nor the segments before the one the kill met.
                    requests = self.control("/requests?server=ruvo")["requests"]
                    asked = [r for r in requests if r["kind"] == "headonly"]
                    self.assertEqual(asked, [], "the heads were asked again after a kill with a saved plan")
                    again = sorted({r["segment"] for r in requests if r["kind"] == "play"} - {None})
                    self.assertEqual(complete & set(again), set(),
                                     "segments the record has whole were asked again: %s" % again)
                    kind, p = points[-1]
                    if kind == "request" and p["kind"] == "play" and IN_FLIGHT == 1:
                        self.assertGreaterEqual(min(again, default=p["segment"]), p["segment"],
                                                "finished segments were asked again: %s" % again)
                self.outcomes.append(("%s: %s" % ("title" if title else "plain", name), str(len(points)),
                                      "; ".join(states), "status %d" % done.returncode))
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(save, "rb") as f:
                    self.assertTrue(f.read() == want, "the finished file differs from the one without a kill")
                self.assertFalse(os.path.exists(save + ".lmd"))
                self.assertFalse(os.path.exists(save + ".lmd.cfg"))

    # ---- the cases

    def test_segmented_title_killed_at_each_point_then_finished_by_the_same_command(self):
        self.check_cases(TITLE_CASES, True)

    def test_plain_link_killed_at_each_point_then_finished_by_the_same_command(self):
        self.check_cases(PLAIN_CASES, False)


if __name__ == "__main__":
    unittest.main()
