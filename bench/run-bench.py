#!/usr/bin/env python3
"""lmvod-download side by side with the tools people would use instead, on
the stand-in accelerator and content network, as ratios from one run.

    bench/run-bench.py [--quick] [--reps N] [--size-mib N] [--title SET]
                       [--only plain,resume,segmented,ratelimit,many,title,latency]
                       [--limit-rate RATE] [--in-flight N,N] [--latency-ms N]
                       [--titles-dir DIR] [--build-dir DIR]
                       [--program PATH] [--no-build] [--keep]

What runs (each comparison several times, the clients in turn within every
repetition, the order rotated from one repetition to the next):

  plain     one large file made on the fly, fetched through the accelerator's
            download-by-URL request by lmvod-download, curl and aria2c, and
            by a bare sink that reads the same answer and throws it away
            (what the stand-in can give)
  segmented a long title of real MP4 segments: lmvod-download against curl
            (one process, every segment's URL through the accelerator) plus
            `ffmpeg -f concat -c copy`
  resume    lmvod-download of the large file stopped with SIGINT at half the
            bytes and run again: bytes fetched by the second run over the
            bytes the partial file lacked, and its time against a fresh start
  ratelimit lmvod-download of the large file with --limit-rate (default
            50M): the rate it held over the download against the one asked
  many      four files of a quarter of the large file's size at once:
            lmvod-download -j 4 against aria2c -j4 and four curls run side
            by side, as aggregate MB/s
  title     a realistic title (about 1 GiB from one 1280x720 H.264 + AAC
            encode) cut into 40 and into 200 segments: lmvod-download with
            each --in-flight setting against curl + ffmpeg concat, its speed
            against its own plain-file speed, and the bytes the accelerator
            relayed that were thrown away (from the stand-in's record)
  latency   the 200-segment cut with every accelerator answer held back
            --latency-ms (20): lmvod-download with each --in-flight setting
            against aria2c -j4 + ffmpeg concat

Every client runs as a child process under /usr/bin/time: its wall time is
taken around it, its CPU time (user + system), peak resident memory and the
bytes it wrote (the kernel's count of blocks written, 512 bytes each) come
from its resource usage, and so do its context switches (voluntary and
involuntary, all threads). Inputs are made before any timing starts and
kept for the next run (--titles-dir, default /var/tmp/lmvod-bench: the
realistic title takes a few minutes to encode).

--quick (what CI runs): a 32 MiB file (limited to 16 MiB/s), the 30-segment
title, a small realistic title (320x180, 10 segments and 2), one
repetition; its inputs go under the build folder.
Prints a table of medians of the ratios with their spread (min..max).
Needs curl, aria2c, ffmpeg and Python 3; builds lmvod-download with the
default preset unless --no-build.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "standin"))
import lmvod_standin  # noqa: E402  (for its URL encoding of plain links)

SECRET = "B3nchXy"
RUN_LIMIT = 600
COMPARISONS = ("plain", "resume", "segmented", "ratelimit", "many", "title", "latency")
IN_FLIGHT_VARIABLE = "LMVOD_IN_FLIGHT"


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# Running a client and measuring it

class Measure:
    def __init__(self, wall=0.0, cpu=0.0, rss_kib=0, written=0, switches=0):
        self.wall, self.cpu, self.rss_kib, self.written = wall, cpu, rss_kib, written
        self.switches = switches  # context switches, voluntary and involuntary

    def __add__(self, other):
        return Measure(self.wall + other.wall, self.cpu + other.cpu,
                       max(self.rss_kib, other.rss_kib), self.written + other.written,
                       self.switches + other.switches)


def run_measured(argv, env=None, stdout=subprocess.DEVNULL, on_start=None, expect=(0,)):
    """Runs argv under /usr/bin/time; returns (Measure, exit status,
    standard error text). The client is started by time(1), not by this
    program: a child of a large process carries that process's resident size
    as its own peak until it has run past it."""
    fd, usage_file = tempfile.mkstemp(prefix="bench-usage.")
    os.close(fd)
    try:
        started = time.perf_counter()
        process = subprocess.Popen(["/usr/bin/time", "-o", usage_file, "-f", "%U %S %M %O %w %c"] + argv,
                                   env=env, stdout=stdout, stderr=subprocess.PIPE, text=True)
        err = on_start(process) if on_start is not None else process.stderr.read()
        process.wait()
        wall = time.perf_counter() - started
        process.stderr.close()
        with open(usage_file) as f:
            last = f.read().strip().splitlines()[-1].split()
    finally:
        os.remove(usage_file)
    code = process.returncode
    if code not in expect:
        raise RuntimeError("%s ended with %d:\n%s" % (" ".join(argv[:3]), code, err[-2000:]))
    user, system, rss_kib, blocks = float(last[0]), float(last[1]), int(last[2]), int(last[3])
    switches = int(last[4]) + int(last[5])
    return Measure(wall, user + system, rss_kib, blocks * 512, switches), code, err


def signal_client(process, signum):
    """Signals the client that process (time(1), which ignores SIGINT) runs."""
    with open("/proc/%d/task/%d/children" % (process.pid, process.pid)) as f:
        for pid in f.read().split():
            os.kill(int(pid), signum)


# ---------------------------------------------------------------------------
# Inputs and the stand-in

def build(build_dir):
    if not os.path.isfile(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "--preset", "default"], cwd=ROOT, check=True)
    subprocess.run(["cmake", "--build", build_dir, "-j2", "--target", "lmvod-download"], cwd=ROOT, check=True)


def make_plain_file(path, size):
    if os.path.isfile(path) and os.path.getsize(path) == size:
        return
    log("making %s (%d MiB)" % (path, size >> 20))
    chunk = os.urandom(1 << 20)
    with open(path + ".part", "wb") as f:
        written = 0
        while written < size:
            # A fresh first word per MiB, so that no two MiB are alike.
            n = min(len(chunk), size - written)
            f.write(written.to_bytes(8, "little") + chunk[8:n] if n >= 8 else chunk[:n])
            written += n
    os.rename(path + ".part", path)


def make_title(titles, name):
    subprocess.run([sys.executable, os.path.join(ROOT, "tests/fixtures/make_titles.py"), titles, "--set", name],
                   check=True, stdout=subprocess.DEVNULL)


# The realistic title: one encode of a noisy moving picture (so that the
# encoder spends its bits as on film) in H.264 at a fixed quantiser, with
# stereo AAC, in GOPs of 16 frames at 25 fps: 0.64 s, exactly 30 AAC frames
# at 48 kHz, so that every cut at a GOP keeps sound and picture on one grid.
# The full size gives about 8.5 MB/s, 1.0 GiB for 200 GOPs (128 s).
REAL_GOP = 16
REAL_FULL = {"size": "1280x720", "gops": 200, "qp": 23, "cuts": (40, 200)}
REAL_QUICK = {"size": "320x180", "gops": 10, "qp": 30, "cuts": (2, 10)}


def real_description(encode, cut=None):
    d = {"layout": 1, "size": encode["size"], "gops": encode["gops"], "qp": encode["qp"], "gop": REAL_GOP}
    if cut is not None:
        d["segments"] = cut
    return d


def described(path, description):
    try:
        with open(path) as f:
            return json.load(f) == description
    except (OSError, ValueError):
        return False


def ffmpeg(args):
    done = subprocess.run(["nice", "ffmpeg", "-nostdin", "-v", "error", "-y"] + args,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError("ffmpeg failed: %s\n%s" % (" ".join(args), done.stderr[-2000:]))


def make_real_titles(titles, encode):
    """titles/real<N>/ for every cut N: the segments, cut at keyframes with
    stream copy from one encode, and that encode as source.mp4 (a hard link
    of titles/.real-source.mp4). Kept while their description holds."""
    source = os.path.join(titles, ".real-source.mp4")
    if not described(source + ".json", real_description(encode)):
        seconds = encode["gops"] * REAL_GOP / 25
        log("encoding the realistic title (%s, %.0f s; once)" % (encode["size"], seconds))
        ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=%s:rate=25:duration=%r,noise=alls=12:allf=t"
                % (encode["size"], seconds),
                "-f", "lavfi", "-i", "sine=frequency=440:beep_factor=4:sample_rate=48000:duration=%r" % seconds,
                "-map", "0", "-map", "1", "-c:v", "libx264", "-preset", "ultrafast", "-qp", str(encode["qp"]),
                "-g", str(REAL_GOP), "-keyint_min", str(REAL_GOP), "-sc_threshold", "0", "-bf", "0",
                "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ac", "2",
                "-fflags", "+bitexact", "-map_metadata", "-1", "-movflags", "+faststart", source + ".part.mp4"])
        os.replace(source + ".part.mp4", source)
        with open(source + ".json", "w") as f:
            json.dump(real_description(encode), f)
    names = []
    for cut in encode["cuts"]:
        name = "real%d" % cut
        names.append(name)
        final = os.path.join(titles, name)
        if described(os.path.join(final, "title.json"), real_description(encode, cut)):
            continue
        log("cutting the realistic title into %d segments" % cut)
        scratch = tempfile.mkdtemp(prefix=".%s." % name, dir=titles)
        os.chmod(scratch, 0o755)
        os.mkdir(os.path.join(scratch, "segments"))
        frames = encode["gops"] // cut * REAL_GOP
        ffmpeg(["-i", source, "-map", "0", "-c", "copy", "-f", "segment",
                "-segment_frames", ",".join(str(frames * k) for k in range(1, cut)),
                "-reset_timestamps", "1", "-segment_format", "mp4",
                "-segment_format_options", "movflags=+faststart:fflags=+bitexact",
                os.path.join(scratch, "segments", "%d.mp4")])
        if len(os.listdir(os.path.join(scratch, "segments"))) != cut:
            raise RuntimeError("ffmpeg cut %s into another number of segments" % name)
        try:
            os.link(source, os.path.join(scratch, "source.mp4"))
        except OSError:
            shutil.copyfile(source, os.path.join(scratch, "source.mp4"))
        with open(os.path.join(scratch, "title.json"), "w") as f:
            json.dump(real_description(encode, cut), f)
        remove(final)
        os.rename(scratch, final)
    return names


class StandIn:
    def __init__(self, titles, workdir):
        ports_file = os.path.join(workdir, "ports.json")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "tools/standin/lmvod_standin.py"), "--titles", titles,
             "--ports-file", ports_file, "--peer-name", "MeshKeeper_bench_%d" % os.getpid(),
             "--exit-with-parent"],
            stdout=subprocess.DEVNULL, env=dict(os.environ, LMVOD_ACCESS_SECRET=SECRET))
        deadline = time.monotonic() + 30
        while not os.path.isfile(ports_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the stand-in did not start")
            time.sleep(0.05)
        with open(ports_file) as f:
            ports = json.load(f)
        self.cdn, self.ruvo, self.control_port = ports["cdn"], ports["ruvo"], ports["control"]

    def cpu(self):
        """CPU seconds (user + system, every thread) the stand-in has used so
        far: what the accelerator's relay costs on the same cores."""
        with open("/proc/%d/stat" % self.process.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.control_port, path), data=data,
                                    timeout=30) as answer:
            return json.loads(answer.read())

    def sent(self, kind):
        return sum(r.get("body_bytes_sent") or 0 for r in self.control("/requests?server=ruvo")["requests"]
                   if r.get("kind") == kind)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


# The bare sink: the component's own request form, every byte read into one
# buffer and dropped.
SINK = r"""
import socket, sys
port, target = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
s.sendall(("GET %s HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
           % (target, port)).encode())
buf = bytearray(1 << 20)
view = memoryview(buf)
total = 0
while True:
    n = s.recv_into(view)
    if n == 0:
        break
    total += n
print(total)
"""


# ---------------------------------------------------------------------------
# Helpers for results

def same_file(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 22), fb.read(1 << 22)
            if x != y:
                return False
            if not x:
                return True


def kept_prefix(partial, source):
    """Bytes at the start of partial that are the source's (the rest of a
    partial file is its allocation, zeros)."""
    kept = 0
    with open(partial, "rb") as fa, open(source, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if not x or not y:
                return kept
            if x == y:
                kept += len(x)
                continue
            for i in range(min(len(x), len(y))):
                if x[i] != y[i]:
                    return kept + i
            return kept + min(len(x), len(y))


def parse_rate(text):
    """Bytes per second of a rate such as 500K or 50M (K, M, G: 1024,
    1024^2, 1024^3), or None."""
    units = {"k": 1 << 10, "m": 1 << 20, "g": 1 << 30}
    unit = units.get(text[-1:].lower(), 1)
    try:
        value = float(text[:-1] if unit > 1 else text)
    except ValueError:
        return None
    return value * unit if value > 0 else None


def load_text():
    """The system's load averages over 1, 5 and 15 minutes."""
    return "/".join("%.1f" % v for v in os.getloadavg())


def remove(*paths):
    for p in paths:
        if os.path.isdir(p):
            shutil.rmtree(p, ignore_errors=True)
        elif os.path.lexists(p):
            os.remove(p)


class Figures:
    """Per figure, the values of every repetition, in the order first seen."""

    def __init__(self):
        self.values = {}

    def add(self, name, value):
        self.values.setdefault(name, []).append(value)

    def table(self):
        width = max(len(n) for n in self.values)
        lines = ["%-*s  %9s  %19s  %s" % (width, "figure", "median", "spread (min..max)", "n")]
        for name, vs in self.values.items():
            lines.append("%-*s  %9s  %19s  %d" % (width, name, fmt(statistics.median(vs)),
                                                  "%s..%s" % (fmt(min(vs)), fmt(max(vs))), len(vs)))
        return "\n".join(lines)


def fmt(v):
    if abs(v) >= 100:
        return "%.0f" % v
    if abs(v) >= 10:
        return "%.1f" % v
    return "%.2f" % v


# ---------------------------------------------------------------------------
# The comparisons

class Bench:
    def __init__(self, args, program, titles, work):
        self.args, self.program, self.titles, self.work = args, program, titles, work
        self.env = dict(os.environ, LMVOD_ACCESS_SECRET=SECRET)
        self.env.pop("LMVOD_DOWNLOAD_LIBRARY", None)
        self.figures = Figures()

    # -- plain link

    def plain_setup(self, standin, name):
        self.plain_source = os.path.join(self.titles, name)
        self.plain_size = os.path.getsize(self.plain_source)
        self.plain_link = "http://127.0.0.1:%d/%s" % (standin.cdn, name)
        self.plain_target = ("/ruvodownloadbyurl?url=%s&autoclose=false&source=7"
                             % lmvod_standin.url_encode_keep_marks(self.plain_link))
        self.plain_url = "http://127.0.0.1:%d%s" % (standin.ruvo, self.plain_target)
        self.standin = standin

    def plain_client(self, who, out):
        if who == "lmvod":
            argv = [self.program, "--port", str(self.standin.ruvo), "--quiet", self.plain_link, out]
        elif who == "curl":
            argv = ["curl", "-sS", "--fail", "-o", out, self.plain_url]
        elif who == "aria2c":
            argv = ["aria2c", "-q", "--allow-overwrite=true", "--auto-file-renaming=false",
                    "-x1", "-s1", "-d", os.path.dirname(out), "-o", os.path.basename(out), self.plain_url]
        else:
            argv = [sys.executable, "-c", SINK, str(self.standin.ruvo), self.plain_target]
        before = self.standin.cpu()
        m, _, _ = run_measured(argv, env=self.env)
        m.standin_cpu = self.standin.cpu() - before
        if who != "sink":
            if os.path.getsize(out) != self.plain_size:
                raise RuntimeError("%s wrote %d bytes, not %d" % (who, os.path.getsize(out), self.plain_size))
            if not self.plain_checked.get(who):
                if not same_file(out, self.plain_source):
                    raise RuntimeError("%s: the file differs from the source" % who)
                self.plain_checked[who] = True
        return m

    def plain_rep(self, rep):
        clients = ["lmvod", "curl", "aria2c", "sink"]
        k = rep % len(clients)
        results = {}
        for who in clients[k:] + clients[:k]:
            out = os.path.join(self.work, "plain-%s.bin" % who)
            remove(out, out + ".lmd", out + ".lmd.cfg", out + ".aria2")
            results[who] = self.plain_client(who, out)
            remove(out)
        c = results["curl"]
        mib = self.plain_size / (1 << 20)
        f = self.figures
        tag = "plain %d MiB" % round(mib)
        for who in ("lmvod", "aria2c", "sink"):
            f.add("%s: wall %s / curl" % (tag, who), results[who].wall / c.wall)
        for who in ("lmvod", "aria2c"):
            f.add("%s: cpu  %s / curl" % (tag, who), results[who].cpu / c.cpu)
        for who in ("lmvod", "aria2c"):
            f.add("%s: rss  %s / curl" % (tag, who), results[who].rss_kib / c.rss_kib)
        for who in ("lmvod", "curl", "aria2c", "sink"):
            f.add("%s: MB/s %s" % (tag, who), self.plain_size / 1e6 / results[who].wall)
        for who in ("lmvod", "curl", "aria2c"):
            f.add("%s: cpu ms/GB %s" % (tag, who), results[who].cpu * 1000 / (self.plain_size / 1e9))
        for who in ("lmvod", "curl", "aria2c"):
            f.add("%s: peak RSS MiB %s" % (tag, who), results[who].rss_kib / 1024)
        f.add("%s: MB/s lmvod / curl" % tag, c.wall / results["lmvod"].wall)
        f.add("%s: MB/s lmvod / sink" % tag, results["sink"].wall / results["lmvod"].wall)
        for who in ("lmvod", "curl"):
            f.add("%s: ctx switches/GiB %s" % (tag, who), results[who].switches / (self.plain_size / (1 << 30)))
        for who in ("lmvod", "curl", "sink"):
            f.add("%s: stand-in cpu s %s" % (tag, who), results[who].standin_cpu)
        self.plain_speed = self.plain_size / 1e6 / results["lmvod"].wall
        return results["lmvod"]

    # -- resume

    def resume_rep(self, fresh):
        out = os.path.join(self.work, "resume.bin")
        remove(out, out + ".lmd", out + ".lmd.cfg")
        argv = [self.program, "--port", str(self.standin.ruvo), self.plain_link, out]

        def stop_at_half(process):
            # Without a terminal the program prints a line about every
            # tenth of the way; the first one at 50 % or more means half
            # the bytes are in the file.
            lines = []
            for line in process.stderr:
                lines.append(line)
                word = line.split()[0] if line.split() else ""
                if word.endswith("%") and word[:-1].isdigit() and int(word[:-1]) >= 50:
                    signal_client(process, signal.SIGINT)
                    break
            lines.append(process.stderr.read())
            return "".join(lines)

        # Paced so that the whole would take about 4 s: progress is shown at
        # most five times a second, so the half is seen while it runs.
        self.standin.control("/faults", {"kind": "rate", "match": "download",
                                         "bytes_per_second": max(1, self.plain_size // 4)})
        run_measured(argv, env=self.env, on_start=stop_at_half, expect=(130,))
        self.standin.control("/faults/reset", {})
        kept = kept_prefix(out + ".lmd", self.plain_source)
        missing = self.plain_size - kept
        self.standin.control("/requests/reset", {})
        m, _, _ = run_measured(argv[:3] + ["--quiet"] + argv[3:], env=self.env)
        fetched = self.standin.sent("download")
        if not same_file(out, self.plain_source):
            raise RuntimeError("the resumed file differs from the source")
        remove(out)
        f = self.figures
        f.add("resume: stopped at (kept / size)", kept / self.plain_size)
        f.add("resume: bytes fetched / bytes missing", fetched / missing)
        f.add("resume: time resume / fresh start", m.wall / fresh.wall)

    # -- rate limit

    def ratelimit_rep(self):
        out = os.path.join(self.work, "limited.bin")
        remove(out, out + ".lmd", out + ".lmd.cfg")
        m, _, _ = run_measured([self.program, "--port", str(self.standin.ruvo), "--quiet", "--limit-rate",
                                self.args.limit_rate, self.plain_link, out], env=self.env)
        if os.path.getsize(out) != self.plain_size:
            raise RuntimeError("the rate-limited download wrote %d bytes" % os.path.getsize(out))
        remove(out)
        asked = parse_rate(self.args.limit_rate)
        f = self.figures
        tag = "ratelimit %s" % self.args.limit_rate
        f.add("%s: held / asked (whole run)" % tag, self.plain_size / m.wall / asked)
        f.add("%s: MB/s lmvod" % tag, self.plain_size / 1e6 / m.wall)
        f.add("%s: cpu ms/GB lmvod" % tag, m.cpu * 1000 / (self.plain_size / 1e9))

    # -- four files at once

    def many_setup(self, standin, names):
        self.many_names = names
        self.many_links = ["http://127.0.0.1:%d/%s" % (standin.cdn, n) for n in names]
        self.many_urls = ["http://127.0.0.1:%d/ruvodownloadbyurl?url=%s&autoclose=false&source=7"
                          % (standin.ruvo, lmvod_standin.url_encode_keep_marks(link)) for link in self.many_links]
        self.many_size = sum(os.path.getsize(os.path.join(self.titles, n)) for n in names)

    def many_client(self, who, folder):
        remove(folder)
        os.mkdir(folder)
        if who == "lmvod":
            argv = [self.program, "--port", str(self.standin.ruvo), "--quiet", "-j", str(len(self.many_links)),
                    "-C", folder] + self.many_links
        elif who == "aria2c":
            listing = os.path.join(self.work, "aria2.txt")
            with open(listing, "w") as f:
                for url, name in zip(self.many_urls, self.many_names):
                    f.write("%s\n  out=%s\n" % (url, name))
            argv = ["aria2c", "-q", "-j%d" % len(self.many_urls), "-x1", "-s1", "--allow-overwrite=true",
                    "--auto-file-renaming=false", "-d", folder, "-i", listing]
        else:
            # The curls run side by side under one shell, which waits for them
            # all; time(1) counts the shell's children with it.
            script = " ".join("curl -sS --fail -o %s '%s' &" % (os.path.join(folder, name), url)
                              for url, name in zip(self.many_urls, self.many_names)) + " wait"
            argv = ["sh", "-c", script]
        m, _, _ = run_measured(argv, env=self.env)
        for name in self.many_names:
            path = os.path.join(folder, name)
            if os.path.getsize(path) != os.path.getsize(os.path.join(self.titles, name)):
                raise RuntimeError("%s wrote %d bytes into %s" % (who, os.path.getsize(path), name))
            if not self.many_checked.get(who) and not same_file(path, os.path.join(self.titles, name)):
                raise RuntimeError("%s: %s differs from the source" % (who, name))
        self.many_checked[who] = True
        remove(folder)
        return m

    def many_rep(self, rep):
        clients = ["lmvod", "curl", "aria2c"]
        k = rep % len(clients)
        results = {}
        for who in clients[k:] + clients[:k]:
            results[who] = self.many_client(who, os.path.join(self.work, "many-%s" % who))
        f = self.figures
        tag = "%d files at once" % len(self.many_links)
        c = results["curl"]
        for who in ("lmvod", "aria2c"):
            f.add("%s: MB/s %s / %d curls" % (tag, who, len(self.many_links)), c.wall / results[who].wall)
        for who in ("lmvod", "aria2c"):
            f.add("%s: cpu  %s / %d curls" % (tag, who, len(self.many_links)), results[who].cpu / c.cpu)
        for who in ("lmvod", "curl", "aria2c"):
            f.add("%s: MB/s aggregate %s" % (tag, who), self.many_size / 1e6 / results[who].wall)

    # -- segmented title

    def segmented_setup(self, standin, title):
        self.title = title
        self.play_url = "http://127.0.0.1:%d/play/%s" % (standin.control_port, title)
        self.source = os.path.join(self.titles, title, "source.mp4")

    def segmented_lmvod(self):
        out = os.path.join(self.work, "seg-lmvod.mp4")
        remove(out, out + ".lmd", out + ".lmd.cfg")
        m, _, _ = run_measured([self.program, "--port", str(self.standin.ruvo), "--play-info", self.play_url,
                                "--quiet", "lmvoddownload://" + self.title, out], env=self.env)
        size = os.path.getsize(out)
        if not self.segmented_checked.get("lmvod"):
            self.verify(out)
            self.segmented_checked["lmvod"] = True
        remove(out)
        return m, size

    def segmented_curl_ffmpeg(self, title=None, fetcher="curl"):
        # The URLs a user would have: the play information's segment
        # addresses through the accelerator, fetched with fresh keys before
        # the clock starts; by one curl one after the other, or by aria2c
        # four at a time.
        play = self.standin.control("/play/" + (title or self.title))
        folder = os.path.join(self.work, "seg-curl")
        remove(folder)
        os.mkdir(folder)
        config = os.path.join(self.work, "curl.config")
        listing = os.path.join(self.work, "concat.txt")
        with open(config, "w") as cf, open(listing, "w") as lf:
            if fetcher == "curl":
                cf.write('silent\nshow-error\nfail\nheader = "Range:bytes=0-"\n')
            for s in play["segments"]:
                path = os.path.join(folder, "%d.mp4" % s["index"])
                if fetcher == "curl":
                    cf.write('url = "%s"\noutput = "%s"\n' % (s["ruvo_range"], path))
                else:
                    cf.write("%s\n  out=%d.mp4\n" % (s["ruvo_range"], s["index"]))
                lf.write("file '%s'\n" % path)
        out = os.path.join(self.work, "seg-ffmpeg.mp4")
        remove(out)
        if fetcher == "curl":
            fetch, _, _ = run_measured(["curl", "-K", config])
        else:
            fetch, _, _ = run_measured(["aria2c", "-q", "-j4", "-x1", "-s1", "--header", "Range:bytes=0-",
                                        "--allow-overwrite=true", "--auto-file-renaming=false",
                                        "-d", folder, "-i", config])
        join, _, _ = run_measured(["ffmpeg", "-nostdin", "-v", "error", "-f", "concat", "-safe", "0",
                                   "-i", listing, "-map", "0", "-c", "copy", "-y", out])
        size = os.path.getsize(out)
        remove(folder, out)
        return fetch, join, size

    def verify(self, path, source=None):
        done = subprocess.run([sys.executable, os.path.join(ROOT, "tests/mp4_e2e/verify.py"), source or self.source,
                               path],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError("the downloaded title does not play as its source:\n" + done.stdout + done.stderr)

    def segmented_rep(self, rep):
        if rep % 2 == 0:
            lm, lm_size = self.segmented_lmvod()
            fetch, join, out_size = self.segmented_curl_ffmpeg()
        else:
            fetch, join, out_size = self.segmented_curl_ffmpeg()
            lm, lm_size = self.segmented_lmvod()
        peer = fetch + join
        f = self.figures
        tag = "segmented %s" % self.title
        f.add("%s: wall (curl + ffmpeg) / lmvod" % tag, peer.wall / lm.wall)
        f.add("%s: disk bytes lmvod / (curl + ffmpeg)" % tag, lm.written / max(1, peer.written))
        f.add("%s: cpu  lmvod / (curl + ffmpeg)" % tag, lm.cpu / peer.cpu)
        f.add("%s: wall s lmvod" % tag, lm.wall)
        f.add("%s: wall s curl" % tag, fetch.wall)
        f.add("%s: wall s ffmpeg concat" % tag, join.wall)
        f.add("%s: disk MB lmvod" % tag, lm.written / 1e6)
        f.add("%s: disk MB curl + ffmpeg" % tag, peer.written / 1e6)
        f.add("%s: file MB lmvod / ffmpeg" % tag, lm_size / 1e6)
        f.add("%s: file MB ffmpeg" % tag, out_size / 1e6)

    # -- the realistic title

    def title_lmvod(self, title, in_flight):
        """lmvod-download of title with the in-flight setting: (Measure,
        file size, accelerator body bytes sent, of them acknowledged)."""
        out = os.path.join(self.work, "title-lmvod.mp4")
        remove(out, out + ".lmd", out + ".lmd.cfg")
        self.standin.control("/requests/reset", {})
        env = dict(self.env, **{IN_FLIGHT_VARIABLE: str(in_flight)})
        before = self.standin.cpu()
        m, _, _ = run_measured([self.program, "--port", str(self.standin.ruvo), "--play-info",
                                "http://127.0.0.1:%d/play/%s" % (self.standin.control_port, title),
                                "--quiet", "lmvoddownload://" + title, out], env=env)
        m.standin_cpu = self.standin.cpu() - before
        size = os.path.getsize(out)
        key = (title, in_flight)
        if not self.title_checked.get(key):
            self.verify(out, os.path.join(self.titles, title, "source.mp4"))
            self.title_checked[key] = True
        remove(out)
        sent, acked = self.relayed()
        return m, size, sent, acked

    def relayed(self):
        """Body bytes of the accelerator's answers in the record: (handed to
        the connections, acknowledged by the client); waits until every
        answer is final."""
        deadline = time.monotonic() + 10
        while True:
            entries = self.standin.control("/requests?server=ruvo")["requests"]
            if all(e.get("done") for e in entries) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        return (sum(e.get("body_bytes_sent") or 0 for e in entries),
                sum(e.get("body_bytes_acked") or 0 for e in entries))

    def title_size(self, title):
        folder = os.path.join(self.titles, title, "segments")
        return sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder))

    def title_rep(self, rep):
        settings = self.args.in_flight
        for title in self.real_titles:
            clients = ["lmvod@%d" % n for n in settings] + ["curl"]
            k = rep % len(clients)
            results = {}
            for who in clients[k:] + clients[:k]:
                if who == "curl":
                    fetch, join, _ = self.segmented_curl_ffmpeg(title)
                    results[who] = (fetch, join)
                else:
                    results[who] = self.title_lmvod(title, int(who[6:]))
            fetch, join = results["curl"]
            peer = fetch + join
            total = self.title_size(title)
            f = self.figures
            tag = "title %s (%d MB)" % (title, round(total / 1e6))
            for n in settings:
                m, size, sent, acked = results["lmvod@%d" % n]
                f.add("%s: wall (curl + ffmpeg) / lmvod@%d" % (tag, n), peer.wall / m.wall)
                if getattr(self, "plain_speed", None):
                    f.add("%s: MB/s lmvod@%d / plain MB/s lmvod" % (tag, n), size / 1e6 / m.wall / self.plain_speed)
                f.add("%s: relayed, thrown away %% lmvod@%d" % (tag, n), 100.0 * (sent - total) / total)
                f.add("%s: acked, thrown away %% lmvod@%d" % (tag, n), 100.0 * (acked - total) / total)
                f.add("%s: ctx switches/GiB lmvod@%d" % (tag, n), m.switches / (size / (1 << 30)))
                f.add("%s: cpu  lmvod@%d / (curl + ffmpeg)" % (tag, n), m.cpu / peer.cpu)
                f.add("%s: stand-in cpu s lmvod@%d" % (tag, n), m.standin_cpu)
            for n in settings:
                m = results["lmvod@%d" % n][0]
                f.add("%s: MB/s lmvod@%d" % (tag, n), results["lmvod@%d" % n][1] / 1e6 / m.wall)
            f.add("%s: wall s curl + ffmpeg" % tag, peer.wall)

    def latency_rep(self, rep):
        title = self.real_titles[-1]
        settings = self.args.in_flight
        self.standin.control("/faults", {"kind": "latency", "ms": self.args.latency_ms})
        try:
            clients = ["lmvod@%d" % n for n in settings] + ["aria2c"]
            k = rep % len(clients)
            results = {}
            for who in clients[k:] + clients[:k]:
                if who == "aria2c":
                    fetch, join, _ = self.segmented_curl_ffmpeg(title, "aria2c")
                    results[who] = fetch + join
                else:
                    results[who] = self.title_lmvod(title, int(who[6:]))[0]
        finally:
            self.standin.control("/faults/reset", {})
        f = self.figures
        tag = "latency %d ms %s" % (self.args.latency_ms, title)
        for n in settings:
            f.add("%s: wall (aria2c -j4 + ffmpeg) / lmvod@%d" % (tag, n),
                  results["aria2c"].wall / results["lmvod@%d" % n].wall)
        for n in settings:
            f.add("%s: wall s lmvod@%d" % (tag, n), results["lmvod@%d" % n].wall)
        f.add("%s: wall s aria2c -j4 + ffmpeg" % tag, results["aria2c"].wall)

    # -- all

    def run(self, standin, plain_name, many_names, real_titles):
        self.plain_setup(standin, plain_name)
        self.segmented_setup(standin, self.args.title)
        self.many_setup(standin, many_names)
        self.real_titles = real_titles
        self.plain_checked, self.segmented_checked, self.many_checked, self.title_checked = {}, {}, {}, {}
        for rep in range(self.args.reps):
            log("repetition %d of %d" % (rep + 1, self.args.reps))
            standin.control("/reset", {})
            fresh = self.plain_rep(rep) if "plain" in self.args.only else None
            if "resume" in self.args.only:
                if fresh is None:
                    out = os.path.join(self.work, "fresh.bin")
                    fresh = self.plain_client("lmvod", out)
                    remove(out)
                self.resume_rep(fresh)
            if "segmented" in self.args.only:
                standin.control("/reset", {})
                self.segmented_rep(rep)
            if "ratelimit" in self.args.only:
                standin.control("/reset", {})
                self.ratelimit_rep()
            if "many" in self.args.only:
                standin.control("/reset", {})
                self.many_rep(rep)
            if "title" in self.args.only:
                standin.control("/reset", {})
                self.title_rep(rep)
            if "latency" in self.args.only:
                standin.control("/reset", {})
                self.latency_rep(rep)
        return self.figures


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="small sizes, one repetition (the smoke test CI runs)")
    parser.add_argument("--reps", type=int, help="repetitions of every comparison (default 5, quick 1)")
    parser.add_argument("--size-mib", type=int, help="size of the plain file (default 1024, quick 32)")
    parser.add_argument("--title", help="segmented title set (default long400, quick av30)")
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--program", help="lmvod-download to measure (default: the build's)")
    parser.add_argument("--no-build", action="store_true", help="do not build lmvod-download first")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--only", default=",".join(COMPARISONS),
                        help="comma-separated comparisons to run (default: %s)" % ",".join(COMPARISONS))
    parser.add_argument("--limit-rate", help="the rate of the ratelimit comparison (default 50M, quick 16M)")
    parser.add_argument("--in-flight", default="1,4",
                        help="the %s settings that title and latency run lmvod-download with (default 1,4)"
                        % IN_FLIGHT_VARIABLE)
    parser.add_argument("--latency-ms", type=int, default=20,
                        help="delay of every accelerator answer in the latency comparison (default 20)")
    parser.add_argument("--titles-dir",
                        help="where the inputs are made and kept (default /var/tmp/lmvod-bench, "
                             "quick: bench_titles in the build folder)")
    args = parser.parse_args(argv)
    args.only = set(args.only.split(","))
    if not args.only <= set(COMPARISONS):
        parser.error("--only takes " + ", ".join(COMPARISONS))
    args.reps = args.reps or (1 if args.quick else 5)
    args.size_mib = args.size_mib or (32 if args.quick else 1024)
    args.title = args.title or ("av30" if args.quick else "long400")
    args.limit_rate = args.limit_rate or ("16M" if args.quick else "50M")
    if parse_rate(args.limit_rate) is None:
        parser.error("--limit-rate takes bytes per second such as 500K or 50M")
    try:
        args.in_flight = [int(n) for n in args.in_flight.split(",")]
    except ValueError:
        parser.error("--in-flight takes whole numbers such as 1,4")

    for tool in ("curl", "aria2c", "ffmpeg"):
        if shutil.which(tool) is None:
            print("bench: %s not found (scripts/setup.sh installs it)" % tool, file=sys.stderr)
            return 2
    if not args.no_build:
        build(args.build_dir)
    program = args.program or os.path.join(args.build_dir, "lmvod-download")
    titles = args.titles_dir or (os.path.join(args.build_dir, "bench_titles") if args.quick
                                 else "/var/tmp/lmvod-bench")
    os.makedirs(titles, exist_ok=True)
    log("making inputs (outside the timing)")
    make_title(titles, args.title)
    real_titles = []
    if args.only & {"title", "latency"}:
        real_titles = make_real_titles(titles, REAL_QUICK if args.quick else REAL_FULL)
    plain_name = "plain-%d.bin" % args.size_mib
    make_plain_file(os.path.join(titles, plain_name), args.size_mib << 20)
    many_names = ["many-%d-%d.bin" % (args.size_mib, i) for i in range(4)]
    for name in many_names:
        make_plain_file(os.path.join(titles, name), args.size_mib << 18)
    load_before = load_text()
    work = tempfile.mkdtemp(prefix="bench-work.", dir=args.build_dir)
    standin = StandIn(titles, work)
    try:
        figures = Bench(args, program, titles, work).run(standin, plain_name, many_names, real_titles)
    finally:
        standin.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    print("lmvod-download against its peers: %d repetition(s), %d MiB plain file, title %s; "
          "%d cores, %.0f GiB; load average %s before, %s after"
          % (args.reps, args.size_mib, args.title, os.cpu_count(),
             os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1 << 30), load_before, load_text()))
    print(figures.table())
    return 0


if __name__ == "__main__":
    sys.exit(main())
