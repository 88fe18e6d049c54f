"""HTTP plumbing shared by the content network, the accelerator and the
control service: request heads, Range, listeners, body sources and the
writer of one answer that applies the faults and keeps the record."""

import errno
import os
import re
import select
import socket
import ssl
import struct
import time

from .text import parse_query, percent_decode, query_dict

HEAD_LIMIT = 64 * 1024
CHUNK = 1024 * 1024


class Request:
    def __init__(self, raw):
        self.raw = raw
        lines = raw[:-4].split(b"\r\n") if raw.endswith(b"\r\n\r\n") else raw.split(b"\r\n")
        self.request_line = lines[0]
        parts = lines[0].split(b" ")
        self.ok = len(parts) == 3
        self.method = parts[0].decode("latin-1") if parts else ""
        target = parts[1] if len(parts) > 1 else b""
        self.version = parts[2].decode("latin-1") if len(parts) > 2 else ""
        self.target = target
        raw_path, _, self.raw_query = target.partition(b"?")
        self.raw_path = raw_path
        self.path_bytes = percent_decode(raw_path, plus_as_space=False)
        self.path = self.path_bytes.decode("utf-8", "surrogateescape")
        self.query = parse_query(self.raw_query)
        self.params = query_dict(self.query)
        self.header_lines = lines[1:]
        self.headers = []
        for line in self.header_lines:
            name, sep, value = line.partition(b":")
            if sep:
                self.headers.append((name.strip().decode("latin-1"),
                                     value.strip().decode("latin-1")))

    def header(self, name):
        name = name.lower()
        for n, v in self.headers:
            if n.lower() == name:
                return v
        return None


def read_head(sock, limit=HEAD_LIMIT, errors=None):
    """Reads up to the blank line. Returns (head, extra bytes) or (partial
    bytes, None) when the peer ends first or the head passes the limit.
    A receive error ends the head too; it is added to the list errors."""
    data = b""
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            return data[:end + 4], data[end + 4:]
        if len(data) > limit:
            return data, None
        try:
            chunk = sock.recv(65536)
        except OSError as e:
            if errors is not None:
                errors.append(e)
            return data, None
        if not chunk:
            return data, None
        data += chunk


def parse_range(value, size):
    """(start, end inclusive) for a single 'bytes=' range, 'ignore' for a
    header to be ignored, 'unsatisfiable' for one beyond the file."""
    if value is None or size == 0:
        return "ignore"
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", value)
    if not m or (not m.group(1) and not m.group(2)):
        return "ignore"
    if not m.group(1):
        n = int(m.group(2))
        if n == 0:
            return "unsatisfiable"
        return (max(0, size - n), size - 1)
    start = int(m.group(1))
    end = int(m.group(2)) if m.group(2) else size - 1
    if start >= size:
        return "unsatisfiable"
    if end < start:
        return "ignore"
    return (start, min(end, size - 1))


def set_send_timeout(sock, seconds):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", seconds, 0))
    except OSError:
        pass


def set_recv_timeout(sock, seconds):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, struct.pack("ll", seconds, 0))
    except OSError:
        pass


def http_listener(bind, port):
    """A listening TCP socket; an address with a colon is IPv6."""
    family = socket.AF_INET6 if ":" in bind else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    try:
        sock.bind((bind, port))
        sock.listen(128)
    except OSError:
        sock.close()
        raise
    return sock


def address_text(addr):
    """host:port of a socket address, the IPv6 host in brackets."""
    if not isinstance(addr, tuple):
        return "unix"
    host, port = addr[:2]
    return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)


# Offset of tcpi_bytes_acked in the kernel's struct tcp_info: 8 one-byte
# fields (the first is the state), 24 32-bit fields, then the two 64-bit
# pacing rates.
_TCPI_BYTES_ACKED = 120
TCP_OPEN_STATES = (1, 8)     # established, and closed by the other end only
ACK_WAIT = 1.0


def tcp_progress(sock):
    """(bytes of this connection that the other end's TCP acknowledged,
    TCP state), or (None, None) where the kernel does not tell, and on TLS
    where they would count records, not body bytes."""
    if isinstance(sock, ssl.SSLSocket):
        return None, None
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
    except (OSError, AttributeError):
        return None, None
    if len(info) < _TCPI_BYTES_ACKED + 8:
        return None, None
    return struct.unpack_from("<Q", info, _TCPI_BYTES_ACKED)[0], info[0]


class ClientGone(Exception):
    pass


class PartialWrite(Exception):
    """A write that failed after `written` bytes had gone out."""

    def __init__(self, written, error):
        super().__init__(str(error))
        self.written = written
        self.error = error


def write_all(sock, data):
    """sendall that knows how far it got: raises PartialWrite with the
    count of bytes the socket took before the error."""
    view = memoryview(data)
    done = 0
    while done < len(view):
        try:
            done += sock.send(view[done:])
        except OSError as e:
            raise PartialWrite(done, e)


class FileSource:
    """A file from an offset: sendfile on a plain socket, read and write
    through TLS."""

    def __init__(self, fd, offset):
        self.fd = fd
        self.offset = offset

    def send(self, sock, n):
        if isinstance(sock, ssl.SSLSocket):
            data = os.pread(self.fd, min(n, CHUNK), self.offset)
            write_all(sock, data)
            self.offset += len(data)
            return len(data)
        k = os.sendfile(sock.fileno(), self.fd, self.offset, n)
        self.offset += k
        return k


class SocketSource:
    """Relays an upstream socket, zero-copy through a pipe where the kernel
    allows (plain sockets both ways), else through a buffer."""

    def __init__(self, upstream, prebuffer):
        self.up = upstream
        self.pre = prebuffer
        self.pipe = None
        self.buf = None
        self.use_splice = hasattr(os, "splice") and not isinstance(upstream, ssl.SSLSocket)

    def send(self, sock, n):
        if self.pre:
            part = self.pre[:n]
            self.pre = self.pre[len(part):]
            write_all(sock, part)
            return len(part)
        if self.use_splice and isinstance(sock, ssl.SSLSocket):
            self.use_splice = False
        if self.use_splice:
            moved = self._splice_in(n)
            if moved is not None:
                if moved:
                    self._splice_out(sock, moved)
                return moved
        if self.buf is None:
            self.buf = bytearray(CHUNK)
        view = memoryview(self.buf)[:min(n, CHUNK)]
        got = self.up.recv_into(view)
        if got:
            write_all(sock, view[:got])
        return got

    def _splice_in(self, n):
        """Moves up to n upstream bytes into the pipe; None when splice is
        not possible here and nothing has been moved."""
        try:
            if self.pipe is None:
                self.pipe = os.pipe()
                try:
                    import fcntl
                    fcntl.fcntl(self.pipe[1], getattr(fcntl, "F_SETPIPE_SZ", 1031), CHUNK)
                except OSError:
                    pass
            return os.splice(self.up.fileno(), self.pipe[1], n)
        except OSError as e:
            if e.errno not in (errno.EINVAL, errno.ENOSYS):
                raise
            self.use_splice = False
            return None

    def _splice_out(self, sock, moved):
        """Empties the pipe into the socket: splice, or read and write when
        the socket refuses splice."""
        left = moved
        while left:
            try:
                left -= os.splice(self.pipe[0], sock.fileno(), left)
            except OSError as e:
                if e.errno not in (errno.EINVAL, errno.ENOSYS):
                    raise PartialWrite(moved - left, e)
                self.use_splice = False
                data = b""
                while len(data) < left:
                    data += os.read(self.pipe[0], left - len(data))
                try:
                    write_all(sock, data)
                except PartialWrite as p:
                    raise PartialWrite(moved - left + p.written, p.error)
                left = 0

    def close(self):
        if self.pipe:
            os.close(self.pipe[0])
            os.close(self.pipe[1])
            self.pipe = None


class Answer:
    """Writes one response on a connection, applying the faults that were
    chosen for the request, and keeps the request record up to date.

    server: the StandIn (its request record and its stopping flag);
    arrived: time.monotonic() when the request head was read, the start of
    a `latency` fault's delay."""

    def __init__(self, server, sock, entry, faults, arrived=None):
        self.server = server
        self.sock = sock
        self.entry = entry
        self.faults = faults
        self.arrived = time.monotonic() if arrived is None else arrived
        self.log = server.requests
        self.sent = 0
        self.head_bytes = 0
        self.log.update(entry, faults=sorted(faults))

    def wait(self, seconds):
        """Waits, returning early when the client closes or the stand-in
        stops. Returns False when the client has gone."""
        deadline = time.monotonic() + seconds
        poller = select.poll()
        poller.register(self.sock, select.POLLIN)
        tls = isinstance(self.sock, ssl.SSLSocket)
        while not self.server.stopping.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return True
            try:
                if tls and self.sock.pending() or poller.poll(int(min(left, 0.05) * 1000) + 1):
                    if not self._discard_input(tls):
                        return False
            except OSError:
                return False
        return False

    def _discard_input(self, tls):
        """Reads what the client sent; False at its end of the stream."""
        if not tls:
            if not self.sock.recv(65536, socket.MSG_PEEK):
                return False
            self.sock.recv(65536)
            return True
        # A readable TLS socket may hold a record without application
        # data, so the read must not block.
        self.sock.settimeout(0.05)
        try:
            return bool(self.sock.recv(65536))
        except (socket.timeout, ssl.SSLWantReadError):
            return True
        finally:
            self.sock.settimeout(None)

    def head(self, status, reason, headers):
        """headers: list of (name, value); Content-Length and Content-Range
        are altered by faults here."""
        latency = self.faults.get("latency")
        if latency:
            left = self.arrived + latency["ms"] / 1000.0 - time.monotonic()
            if left > 0 and not self.wait(left):
                self.log.update(self.entry, client_closed=True)
                raise ClientGone()
        stall = self.faults.get("stall")
        if stall and stall["before_head"]:
            if not self.wait(stall["seconds"]):
                raise ClientGone()
        lines = []
        if "no_status_line" not in self.faults:
            lines.append("HTTP/1.1 %d %s" % (status, reason))
        for name, value in headers:
            if name == "Content-Length" and "no_content_length" in self.faults:
                continue
            lines.append("%s: %s" % (name, value))
        data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        cl = dict(headers).get("Content-Length")
        self.log.update(self.entry, status=status,
                        content_length=int(cl) if cl is not None else None,
                        response_head=data.decode("latin-1"))
        try:
            self.sock.sendall(data)
        except OSError:
            self.log.update(self.entry, client_closed=True)
            raise ClientGone()
        self.head_bytes = len(data)

    def simple(self, status, reason, text, extra_headers=()):
        body = (text + "\n").encode("utf-8")
        self.head(status, reason, [("Content-Type", "text/plain; charset=utf-8"),
                                   *extra_headers,
                                   ("Content-Length", str(len(body))),
                                   ("Connection", "close")])
        try:
            write_all(self.sock, body)
            self.sent += len(body)
        except PartialWrite as e:
            self.sent += e.written
            self.log.update(self.entry, body_bytes_sent=self.sent, client_closed=True)
            raise ClientGone()
        self.log.update(self.entry, body_bytes_sent=self.sent)

    def body(self, source, count):
        """Sends count bytes from source (None: until the source ends)."""
        close_after = self.faults.get("close_after")
        limit = close_after["bytes"] if close_after else None
        stall = self.faults.get("stall")
        stall_at = stall["after_bytes"] if stall and not stall["before_head"] else None
        rate = self.faults.get("rate")
        per_second = max(1, rate["bytes_per_second"]) if rate else None
        started = time.monotonic()
        sent = 0
        try:
            while count is None or sent < count:
                if stall_at is not None and sent >= stall_at:
                    stall_at = None
                    # The record shows where the answer stands while it is
                    # held, so that a test can act at a known byte.
                    self.log.update(self.entry, body_bytes_sent=sent, stalled=True)
                    if not self.wait(stall["seconds"]):
                        raise ClientGone()
                if limit is not None and sent >= limit:
                    self.log.update(self.entry, body_bytes_sent=sent, closed_early=True)
                    return False
                n = CHUNK if count is None else min(CHUNK, count - sent)
                if limit is not None:
                    n = min(n, limit - sent)
                if stall_at is not None:
                    n = min(n, stall_at - sent)
                if per_second is not None:
                    n = min(n, max(1, per_second // 20))
                k = source.send(self.sock, n)
                if k == 0:
                    break
                sent += k
                self.sent = sent
                if per_second is not None:
                    due = started + sent / per_second
                    delay = due - time.monotonic()
                    if delay > 0 and not self.wait(delay):
                        raise ClientGone()
        except PartialWrite as e:
            sent += e.written
            self.sent = sent
            fields = {}
            if not isinstance(e.error, (BrokenPipeError, ConnectionResetError)):
                fields["error"] = str(e.error)
            self.log.update(self.entry, body_bytes_sent=sent, client_closed=True, **fields)
            return False
        except (BrokenPipeError, ConnectionResetError, ClientGone):
            self.log.update(self.entry, body_bytes_sent=sent, client_closed=True)
            return False
        except OSError as e:
            self.log.update(self.entry, body_bytes_sent=sent, client_closed=True,
                            error=str(e))
            return False
        self.log.update(self.entry, body_bytes_sent=sent)
        if count is not None and sent < count:
            self.log.update(self.entry, closed_early=True)
        return True

    def finish(self):
        keep = self.faults.get("keep_open")
        if keep:
            self.wait(keep["seconds"])
        self.log.update(self.entry, body_bytes_acked=self._body_bytes_acked(), done=True)

    def _body_bytes_acked(self):
        """Body bytes the client's TCP acknowledged. After a whole answer
        the last acknowledgements are awaited a little (a client that reads
        has sent them at once); after a hang-up the count is final."""
        deadline = time.monotonic() + ACK_WAIT
        while True:
            acked, state = tcp_progress(self.sock)
            if acked is None:
                return None
            if (acked >= self.head_bytes + self.sent or state not in TCP_OPEN_STATES
                    or self.entry.get("client_closed") or time.monotonic() > deadline
                    or self.server.stopping.is_set()):
                return max(0, min(acked - self.head_bytes, self.sent))
            time.sleep(0.005)
