#!/usr/bin/env python3
"""Runs the registered-host contract test of the Windows build under Wine.

    run_registered_host.py --wine-run SCRIPT --host EXE --dll DLL
                           --source-dir DIR --titles DIR [--title NAME]

The Linux side of the test: it makes the title (tests/fixtures/make_titles.py),
starts the stand-in services (tools/standin) on 127.0.0.1, reads the title's
play information from the stand-in's control service into a file the host
reads, runs the host program (registered_host.exe) under Wine through SCRIPT
(scripts/wine-run.sh), and then checks the finished file against the title's
source with tests/mp4_e2e/verify.py. Exit 0 when everything passed.
"""

import argparse
import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

SECRET = "Wn7Qe2r"


def windows_path(path):
    """The path as a Windows program under Wine sees it (drive Z: is /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def make_title(source_dir, titles, title):
    if os.path.exists(os.path.join(titles, title, "title.json")):
        return
    os.makedirs(os.path.dirname(os.path.abspath(titles)), exist_ok=True)
    with open(titles + ".lock", "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        subprocess.run([sys.executable, os.path.join(source_dir, "tests/fixtures/make_titles.py"), titles,
                        "--set", title], check=True, stdout=subprocess.DEVNULL)


def start_standin(source_dir, titles, scratch):
    ports_file = os.path.join(scratch, "ports.json")
    log = open(os.path.join(scratch, "standin.log"), "w")
    process = subprocess.Popen(
        [sys.executable, os.path.join(source_dir, "tools/standin/lmvod_standin.py"), "--titles", titles,
         "--ports-file", ports_file, "--peer-name", "MeshKeeper_wtest_%d" % os.getpid(), "--exit-with-parent"],
        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 20
    while not os.path.exists(ports_file):
        if process.poll() is not None or time.monotonic() > deadline:
            process.kill()
            raise RuntimeError("the stand-in did not start; see " + log.name)
        time.sleep(0.05)
    with open(ports_file) as f:
        return process, json.load(f)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--titles", required=True)
    parser.add_argument("--title", default="av_noedit")
    args = parser.parse_args()

    os.environ["LMVOD_ACCESS_SECRET"] = SECRET
    make_title(args.source_dir, args.titles, args.title)
    scratch = tempfile.mkdtemp(prefix="lmvod-registered-host-")
    standin = None
    try:
        standin, ports = start_standin(args.source_dir, args.titles, scratch)
        control = ports["control"]
        with urllib.request.urlopen("http://127.0.0.1:%d/play/%s" % (control, args.title), timeout=10) as answer:
            play = json.load(answer)
        play_file = os.path.join(scratch, "play.txt")
        with open(play_file, "w") as f:
            for key in ("server_host", "server_time_oadate", "bwtype", "segment_list", "type", "vvid", "k"):
                f.write("%s=%s\n" % (key, play[key]))
        work = os.path.join(scratch, "work")
        os.mkdir(work)
        # The host registers a copy of the library of its own, so that a
        # registration left behind by a failed run names nothing of the build.
        dll = os.path.join(scratch, "lmvoddownload.dll")
        shutil.copyfile(args.dll, dll)
        command = [args.wine_run, args.host, "--dll", windows_path(dll), "--ruvo", str(ports["ruvo"]),
                   "--control", str(control), "--title", args.title, "--play", windows_path(play_file),
                   "--dir", windows_path(work)]
        print(" ".join(command), flush=True)
        host = subprocess.run(command, timeout=900)
        failed = host.returncode != 0
        finished = os.path.join(work, args.title + ".mp4")
        if not os.path.isfile(finished):
            print("no finished file " + finished)
            return 1
        verify = subprocess.run([sys.executable, os.path.join(args.source_dir, "tests/mp4_e2e/verify.py"),
                                 os.path.join(args.titles, args.title, "source.mp4"), finished],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if verify.returncode != 0:
            print("the finished file does not play as the title's source:\n" + verify.stdout)
            failed = True
        else:
            print("the finished file plays as the title's source")
        return 1 if failed else 0
    finally:
        if standin is not None:
            standin.send_signal(signal.SIGTERM)
            try:
                standin.wait(5)
            except subprocess.TimeoutExpired:
                standin.kill()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
