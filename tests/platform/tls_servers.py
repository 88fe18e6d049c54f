#!/usr/bin/env python3
"""TLS servers on the loopback for the TLS channel's tests, on either
platform: makes the test certificates in a scratch directory, serves each on
a listener of its own, runs the test program with their ports in the
environment, and ends with the program's exit status.

Usage: tls_servers.py [--path-prefix P] -- program [arguments...]

The program finds in LMVOD_TLS_SERVERS "name=value" pairs separated by ";":
  dir        the certificate directory (P before it: a Windows program under
             Wine is given "Z:" so that the Unix path is a drive path)
  good       127.0.0.1, certificate of the test CA (ca.pem) for 127.0.0.1,
             ::1, localhost and ip6-localhost
  good6      the same on ::1
  wrong      127.0.0.1, of the test CA for wrong-host.invalid only
  self       127.0.0.1, for the loopback names, signed by itself
  expired    127.0.0.1, of the test CA, valid only in 2020
  chained    127.0.0.1, signed by an intermediate of a second root
             (other-root.pem), sent with the intermediate
  wildcard, partial, cn-only, cn-ip-san
             127.0.0.1, of the test CA, for the name rules (see
             make_extra_certs.sh)
  old        127.0.0.1, the good certificate, TLS 1.0 and 1.1 only
  silent     plain TCP: accepts and says nothing
  closing    plain TCP: ends the connection after the client's first bytes

After the handshake the client sends one line, and a TLS listener answers:
  "send N close"  N bytes of the pattern (byte i is i % 251), then its TLS
                  close (close_notify) and the connection's end
  "send N drop"   N bytes of the pattern, then the connection's end without
                  a TLS close
  "echo N"        the N bytes that follow, as they arrive, then its TLS close
  "hold"          nothing, until the client goes
  "sni"           the server name the client sent in its handshake ("-"
                  for none), then its TLS close
"""

import argparse
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "standin"))

from standin.tls import CertificateDir  # noqa: E402

PATTERN = bytes(i % 251 for i in range(251))


def pattern(count):
    whole, rest = divmod(count, len(PATTERN))
    return PATTERN * whole + PATTERN[:rest]


def read_line(conn):
    line = b""
    while not line.endswith(b"\n") and len(line) < 100:
        part = conn.recv(1)
        if not part:
            break
        line += part
    return line.decode("ascii", "replace").split()


# The server name the client sent (SNI) in this connection's handshake, set
# by the contexts' callback on the connection's own thread.
SEEN = threading.local()


def note_server_name(_ssl_object, server_name, _context):
    SEEN.server_name = server_name


def serve_tls(conn, context):
    SEEN.server_name = None
    try:
        with context.wrap_socket(conn, server_side=True) as tls:
            words = read_line(tls)
            if words[:1] == ["sni"]:
                tls.sendall((SEEN.server_name or "-").encode("ascii", "replace"))
                tls.unwrap().close()
            elif words[:1] == ["send"] and len(words) == 3:
                tls.sendall(pattern(int(words[1])))
                if words[2] == "close":
                    tls.unwrap().close()
            elif words[:1] == ["echo"] and len(words) == 2:
                left = int(words[1])
                while left > 0:
                    part = tls.recv(min(left, 65536))
                    if not part:
                        break
                    tls.sendall(part)
                    left -= len(part)
                tls.unwrap().close()
            elif words[:1] == ["hold"]:
                while tls.recv(4096):
                    pass
    except (OSError, ValueError):
        pass  # a client that refused the certificate, or went away


def serve_plain(conn, silent):
    with conn:
        try:
            if not silent:
                # The end after the client's first bytes, and only its end:
                # the rest is read, so that no reset overtakes it.
                conn.recv(4096)
                conn.shutdown(socket.SHUT_WR)
            while conn.recv(4096):
                pass
        except OSError:
            pass


def listen(family, address):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, 0))
    s.listen(16)
    return s


def accept_loop(listener, handler):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--path-prefix", default="")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no program to run")

    work = tempfile.mkdtemp(prefix="lmvod-tls-")
    try:
        certs = CertificateDir(work)
        subprocess.run([os.path.join(HERE, "make_extra_certs.sh"), work], check=True,
                       stdout=subprocess.DEVNULL)

        def context(cert, key, chain=None):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(os.path.join(work, chain or cert + ".pem"), os.path.join(work, key + ".key"))
            ctx.sni_callback = note_server_name
            return ctx

        # TLS 1.0 and 1.1 only, which a client of TLS 1.2 or later refuses.
        old = context("server", "server")
        old.set_ciphers("DEFAULT:@SECLEVEL=0")
        old.minimum_version = ssl.TLSVersion.TLSv1
        old.maximum_version = ssl.TLSVersion.TLSv1_1

        tls = {
            "good": (socket.AF_INET, "127.0.0.1", context("server", "server")),
            "good6": (socket.AF_INET6, "::1", context("server", "server")),
            "wrong": (socket.AF_INET, "127.0.0.1", context("wrong-host", "wrong-host")),
            "self": (socket.AF_INET, "127.0.0.1", context("self-signed", "self-signed")),
            "expired": (socket.AF_INET, "127.0.0.1", context("expired", "expired")),
            "chained": (socket.AF_INET, "127.0.0.1", context("chained", "chained", "chained.chain.pem")),
        }
        tls["old"] = (socket.AF_INET, "127.0.0.1", old)
        for name in ("wildcard", "partial", "cn-only", "cn-ip-san"):
            tls[name] = (socket.AF_INET, "127.0.0.1", context(name, name))
        values = {"dir": args.path_prefix + certs.dir}
        listeners = []
        for name, (family, address, ctx) in tls.items():
            s = listen(family, address)
            listeners.append(s)
            values[name] = str(s.getsockname()[1])
            threading.Thread(target=accept_loop, args=(s, lambda c, ctx=ctx: serve_tls(c, ctx)),
                             daemon=True).start()
        for name, silent in (("silent", True), ("closing", False)):
            s = listen(socket.AF_INET, "127.0.0.1")
            listeners.append(s)
            values[name] = str(s.getsockname()[1])
            threading.Thread(target=accept_loop, args=(s, lambda c, silent=silent: serve_plain(c, silent)),
                             daemon=True).start()

        env = dict(os.environ)
        env["LMVOD_TLS_SERVERS"] = ";".join("%s=%s" % kv for kv in values.items())
        status = subprocess.run(command, env=env).returncode
        for s in listeners:
            s.close()
        return status if status >= 0 else 128 - status
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
