"""The stand-in as a whole: the shared state (titles, key check, faults,
request record, clock), the listeners and their threads, and the four
services that answer on them."""

import os
import socket
import ssl
import sys
import threading
import time

from . import tls
from .accelerator import Accelerator, origin_key
from .cdn import ContentNetwork
from .control import ControlService
from .faults import FaultTable
from .httpio import Answer, Request, address_text, http_listener, read_head, set_send_timeout
from .keys import DEFAULT_KEY_WINDOW, KeyCheck
from .peer import DEFAULT_PEER_NAME, PeerWindow, peer_listener
from .record import RequestLog
from .titles import TitleStore

SECRET_ENV = "LMVOD_ACCESS_SECRET"
IPV6_LOOPBACK = "::1"


class Listener:
    """One listening socket: its name in the ports file, the service that
    answers on it and, for https, the certificate it presents."""

    def __init__(self, name, sock, handler, tls_context=None):
        self.name = name
        self.sock = sock
        self.handler = handler
        self.tls_context = tls_context
        self.family = sock.family
        self.port = sock.getsockname()[1] if sock.family != socket.AF_UNIX else None
        self.scheme = "https" if tls_context else "http"
        self.address = (address_text(sock.getsockname()[:2])
                        if sock.family != socket.AF_UNIX else "unix")

    @property
    def origin(self):
        return "%s://%s" % (self.scheme, self.address)


class StandIn:
    """Every outside party of the download component in one process.

    The content network always listens on cdn_bind (IPv4 unless the address
    has a colon); ipv6=True adds a listener on ::1; tls_dir adds https
    listeners whose certificates are in (or are made into) that directory:
    the right one on cdn_bind (and ::1 with ipv6), one for a wrong host name
    and a self-signed one. Ports 0 pick free ones."""

    def __init__(self, titles, secret, cdn_port=0, ruvo_port=0, control_port=0,
                 cdn_bind="127.0.0.1", server_host=None, key_window=DEFAULT_KEY_WINDOW,
                 peer_name=DEFAULT_PEER_NAME, allow_upstream=(), strict=False,
                 verbose=False, ipv6=False, tls_dir=None, cdn6_port=0, cdn_https_port=0,
                 cdn6_https_port=0):
        if not secret:
            raise ValueError("an access secret is needed (--secret or %s)" % SECRET_ENV)
        self.store = TitleStore(titles)
        self.secret = secret
        self.keys = KeyCheck(secret, key_window)
        self.faults = FaultTable()
        self.requests = RequestLog()
        self.strict = strict
        self.verbose = verbose
        self.clock_offset = 0.0
        self.stopping = threading.Event()
        self.threads = []
        self.conn_lock = threading.Lock()
        self.connections = set()
        self.content_network = ContentNetwork(self)
        self.accelerator = Accelerator(self)
        self.peer_window = PeerWindow(self)
        self.control_service = ControlService(self)
        self.certificates = None
        self._client_context = None
        self.listeners = {}

        try:
            self._listen("cdn", http_listener(cdn_bind, cdn_port), self.content_network.handle)
            self._listen("ruvo", http_listener("127.0.0.1", ruvo_port), self.accelerator.handle)
            self._listen("control", http_listener("127.0.0.1", control_port),
                         self.control_service.handle)
            if ipv6:
                self._listen("cdn6", http_listener(IPV6_LOOPBACK, cdn6_port),
                             self.content_network.handle)
            if tls_dir:
                self._listen_tls(tls_dir, cdn_bind, ipv6, cdn_https_port, cdn6_https_port)
            self.peer_name = peer_name
            if peer_name:
                self._listen("peer", peer_listener(peer_name), self.peer_window.handle)
        except BaseException:
            self.close_listeners()
            raise

        self.cdn_port = self.listeners["cdn"].port
        self.ruvo_port = self.listeners["ruvo"].port
        self.control_port = self.listeners["control"].port
        self.server_host = server_host or "127.0.0.1:%d" % self.cdn_port
        self.upstream_allowed = set()
        for item in [self.server_host] + list(allow_upstream):
            host, sep, port = item.rpartition(":")
            if not sep or not port.isdigit() or host.count(":") and not host.startswith("["):
                host, port = item, "80"
            self.upstream_allowed.add(origin_key(host, int(port)))
        for listener in self.listeners.values():
            if listener.name.startswith("cdn"):
                names = (["localhost", "ip6-localhost", "[::1]"]
                         if listener.family == socket.AF_INET6 else ["localhost", "127.0.0.1"])
                for host in names:
                    self.upstream_allowed.add(origin_key(host, listener.port))

    def _listen(self, name, sock, handler, tls_context=None):
        self.listeners[name] = Listener(name, sock, handler, tls_context)

    def _listen_tls(self, tls_dir, cdn_bind, ipv6, port, port6):
        self.certificates = tls.CertificateDir(tls_dir)
        good = self.certificates.server_context(tls.SERVER)
        handler = self.content_network.handle
        self._listen("cdn_https", http_listener(cdn_bind, port), handler, good)
        if ipv6:
            self._listen("cdn6_https", http_listener(IPV6_LOOPBACK, port6), handler, good)
        self._listen("cdn_https_wrong_host", http_listener(cdn_bind, 0), handler,
                     self.certificates.server_context(tls.WRONG_HOST))
        self._listen("cdn_https_self_signed", http_listener(cdn_bind, 0), handler,
                     self.certificates.server_context(tls.SELF_SIGNED))

    # ---- shared by the services

    def now(self):
        return time.time() + self.clock_offset

    def ports(self):
        ports = {"cdn": self.cdn_port, "ruvo": self.ruvo_port, "control": self.control_port,
                 "server_host": self.server_host, "peer_name": self.peer_name,
                 "pid": os.getpid()}
        for name, listener in self.listeners.items():
            if name.startswith("cdn"):
                ports[name] = listener.port
        if self.certificates:
            ports["tls_ca_file"] = self.certificates.ca_file
        return ports

    def content_listener(self, scheme, family):
        """The content listener with the right certificate for a scheme,
        in the given address family when there is one, else IPv4."""
        for name in (("cdn6", "cdn") if scheme == "http" else ("cdn6_https", "cdn_https")):
            listener = self.listeners.get(name)
            if listener and (listener.family == family or name in ("cdn", "cdn_https")):
                return listener
        return None

    def tls_client_context(self):
        """What the accelerator trusts for https fetches: the test CA when
        there is one, else the system's store."""
        if self._client_context is None:
            self._client_context = (self.certificates.client_context() if self.certificates
                                    else ssl.create_default_context())
        return self._client_context

    def answer(self, conn, entry, faults, arrived):
        return Answer(self, conn, entry, faults, arrived)

    def read_request(self, conn, addr, server, listener):
        """Reads one request head. Returns (Request, record entry, arrival
        time) or (None, None, None) when no whole head came."""
        conn.settimeout(10)
        errors = []
        raw, extra = read_head(conn, errors=errors)
        arrived = time.monotonic()
        conn.settimeout(None)
        set_send_timeout(conn, 120)
        where = {"local": listener.address, "tls": listener.tls_context is not None}
        if extra is None:
            if raw:
                self.requests.add(server, address_text(addr), raw, incomplete=True, **where)
            elif listener.tls_context:
                # A client that refuses the certificate after the handshake
                # (a name check, say) leaves only its alert.
                self.requests.add(server, address_text(addr), raw, incomplete=True,
                                  tls_error=str(errors[0]) if errors else
                                  "connection ended before a request", **where)
            return None, None, None
        req = Request(raw)
        entry = self.requests.add(server, address_text(addr), raw,
                                  method=req.method,
                                  target=req.target.decode("latin-1"), kind=None,
                                  segment=None, **where)
        if self.verbose:
            print("standin %s: %s" % (server, req.request_line.decode("latin-1")),
                  file=sys.stderr)
        return req, entry, arrived

    # ---- life cycle

    def start(self):
        for listener in self.listeners.values():
            self._spawn(self._accept_loop, listener)
        return self

    def _spawn(self, fn, *args):
        t = threading.Thread(target=fn, args=args, daemon=True)
        t.start()
        self.threads.append(t)

    def close_listeners(self):
        for listener in self.listeners.values():
            try:
                listener.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.sock.close()

    def stop(self):
        self.stopping.set()
        self.close_listeners()
        with self.conn_lock:
            conns = list(self.connections)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self.threads:
            t.join(2)

    def reset(self):
        self.faults.reset()
        self.requests.reset()
        self.peer_window.reset()
        self.clock_offset = 0.0

    def _accept_loop(self, listener):
        while not self.stopping.is_set():
            try:
                conn, addr = listener.sock.accept()
            except OSError:
                if self.stopping.is_set():
                    return
                time.sleep(0.01)
                continue
            threading.Thread(target=self._serve, args=(conn, addr, listener),
                             daemon=True).start()

    def _track(self, conn, add):
        with self.conn_lock:
            (self.connections.add if add else self.connections.discard)(conn)

    def _serve(self, conn, addr, listener):
        self._track(conn, True)
        try:
            if listener.tls_context:
                conn = self._handshake(conn, addr, listener)
            if conn is not None:
                listener.handler(conn, addr, listener)
        except Exception as e:  # a broken connection must never stop the stand-in
            if self.verbose:
                print("standin: %s: %r" % (listener.name, e), file=sys.stderr)
        finally:
            if conn is not None:
                self._track(conn, False)
                try:
                    conn.shutdown(socket.SHUT_WR)
                except (OSError, ValueError):
                    pass
                conn.close()

    def _handshake(self, conn, addr, listener):
        """The server side of the TLS handshake; a failed one is recorded
        (a client that refuses the certificate ends here) and gives None."""
        conn.settimeout(10)
        current = conn
        try:
            current = listener.tls_context.wrap_socket(conn, server_side=True,
                                                       do_handshake_on_connect=False)
            self._track(conn, False)
            self._track(current, True)
            current.do_handshake()
            return current
        except (OSError, ValueError) as e:
            self._track(conn, False)
            self._track(current, False)
            current.close()
            self.requests.add("cdn", address_text(addr), b"", incomplete=True,
                              local=listener.address, tls=True, tls_error=str(e))
            return None
