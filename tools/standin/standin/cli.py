"""The command line: options, the ports file, and the life of the process
until SIGTERM or SIGINT (or the end of its parent)."""

import argparse
import json
import os
import signal
import sys
import tempfile
import threading

from .keys import DEFAULT_KEY_WINDOW
from .peer import DEFAULT_PEER_NAME
from .server import SECRET_ENV, StandIn


def write_ports_file(path, ports):
    """Replaces the ports file in one step, through a temporary file of a
    fresh name made beside it (never a name someone else could have put a
    link at)."""
    fd, tmp = tempfile.mkstemp(prefix=os.path.basename(path) + ".", dir=os.path.dirname(os.path.abspath(path)))
    try:
        with os.fdopen(fd, "w") as f:
            json.dump(ports, f, indent=1)
            f.write("\n")
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def tie_to_parent():
    """Has the kernel send SIGTERM when the parent process ends (Linux), and
    tells whether the parent is already gone: a process orphaned before it
    got here has been handed to init, so its parent id no longer names the
    process that started it."""
    try:
        import ctypes
        pr_set_pdeathsig = 1
        ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        pass  # the poll in main() still notices a change of parent
    return os.getppid() == 1


def main(argv=None):
    parent = os.getppid()
    parser = argparse.ArgumentParser(
        description="Stand-in accelerator service, content network and peer window.")
    parser.add_argument("--titles", required=True, help="directory of titles")
    parser.add_argument("--secret", help="access secret (default: $%s)" % SECRET_ENV)
    parser.add_argument("--cdn-port", type=int, default=0)
    parser.add_argument("--ruvo-port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--cdn-bind", default="127.0.0.1",
                        help="address of the content network (default 127.0.0.1)")
    parser.add_argument("--server-host", help="content-network host:port given in play "
                        "information (default 127.0.0.1:<cdn port>)")
    parser.add_argument("--key-window", type=int, default=DEFAULT_KEY_WINDOW,
                        help="accepted key age either side of the clock, seconds")
    parser.add_argument("--peer-name", default=DEFAULT_PEER_NAME,
                        help="abstract socket name of the peer window")
    parser.add_argument("--no-peer", action="store_true", help="no peer window")
    parser.add_argument("--allow-upstream", action="append", default=[],
                        metavar="HOST:PORT", help="further hosts the accelerator may fetch from")
    parser.add_argument("--ipv6", action="store_true",
                        help="the content network also on ::1 (and its https listener too)")
    parser.add_argument("--cdn6-port", type=int, default=0,
                        help="port of the content network on ::1 (with --ipv6)")
    parser.add_argument("--tls-dir", metavar="DIR",
                        help="serve the content network over https too, with the test "
                        "certificates in DIR (missing ones are made with openssl)")
    parser.add_argument("--cdn-https-port", type=int, default=0,
                        help="port of the https content network (with --tls-dir)")
    parser.add_argument("--cdn6-https-port", type=int, default=0,
                        help="port of the https content network on ::1 "
                        "(with --tls-dir and --ipv6)")
    parser.add_argument("--ports-file", help="write the chosen ports here as JSON")
    parser.add_argument("--strict", action="store_true",
                        help="answer 400 to accelerator requests that differ from the fixed forms")
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="stop when the process that started the stand-in ends")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args(argv)

    if args.exit_with_parent and tie_to_parent():
        return 0
    secret = args.secret or os.environ.get(SECRET_ENV, "")
    if not secret:
        parser.error("no access secret: give --secret or set %s" % SECRET_ENV)
    if not os.path.isdir(args.titles):
        parser.error("no such titles directory: %s" % args.titles)
    try:
        standin = StandIn(args.titles, secret, args.cdn_port, args.ruvo_port, args.control_port,
                          cdn_bind=args.cdn_bind, server_host=args.server_host,
                          key_window=args.key_window,
                          peer_name=None if args.no_peer else args.peer_name,
                          allow_upstream=args.allow_upstream, strict=args.strict,
                          verbose=args.verbose, ipv6=args.ipv6, tls_dir=args.tls_dir,
                          cdn6_port=args.cdn6_port, cdn_https_port=args.cdn_https_port,
                          cdn6_https_port=args.cdn6_https_port)
    except (OSError, ValueError) as e:
        print("lmvod_standin: %s" % e, file=sys.stderr)
        return 1
    standin.start()
    ports = standin.ports()
    if args.ports_file:
        write_ports_file(args.ports_file, ports)
    print("lmvod_standin: " + json.dumps(ports), flush=True)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    signal.signal(signal.SIGINT, lambda *a: done.set())
    while not done.wait(0.2):
        if args.exit_with_parent and os.getppid() != parent:
            break
    standin.stop()
    return 0
