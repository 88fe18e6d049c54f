"""The accelerator (RUVO): checks each request against the fixed request
forms, decodes its url parameter and relays the bytes it fetches from the
content network over real HTTP (or https), following redirects."""

import re
import socket
import urllib.parse

from .httpio import (ClientGone, PartialWrite, Request, SocketSource, read_head,
                     set_recv_timeout, write_all)
from .text import encode_request_target
from .titles import cached_head_length

RUVO_LINE = {
    "headonly": re.compile(
        rb"GET /ruvoplaybyopen\?url=(?:[A-Za-z0-9+]|%[0-9A-F]{2})+"
        rb"&BWType=-?\d+&level=1&vip=-?\d+&vipchannel=-?\d+"
        rb"&headonly=1&headlength=-?\d+&source=7 HTTP/1\.1"),
    "play": re.compile(
        rb"GET /ruvoplaybyopen\?url=(?:[A-Za-z0-9+]|%[0-9A-F]{2})+"
        rb"&BWType=-?\d+&level=1&vip=-?\d+&vipchannel=-?\d+"
        rb"&headlength=-?\d+&autoclose=false&source=7 HTTP/1\.1"),
    "download": re.compile(
        rb"GET /ruvodownloadbyurl\?url=(?:[A-Za-z0-9+._-]|%[0-9A-F]{2})+"
        rb"&autoclose=false&source=7 HTTP/1\.1"),
}
CONTENT_URL = re.compile(
    r"http://(?P<host>[^/?#]+)/(?P<index>\d+)/(?P<name>[^?]*)"
    r"\?k=(?P<k>[^&]*)&type=(?P<type>[^&]*)&vvid=(?P<vvid>[^&]*)&key=(?P<key>[0-9a-f]{32})")
UPSTREAM_URL = re.compile(
    rb"(?P<scheme>https?)://(?P<host>\[[0-9A-Fa-f:.]+\]|[^/?#:\[\]]+)(?::(?P<port>\d+))?"
    rb"(?P<target>/[^#]*)?(?:#.*)?")
DEFAULT_PORTS = {b"http": 80, b"https": 443}
REDIRECT_STATUSES = (301, 302, 303, 307, 308)
MAX_UPSTREAM_REDIRECTS = 10


def origin_key(host, port):
    """The form in which origins are compared: lower-case host (IPv6 in
    brackets) and the port, always written out."""
    host = host.lower()
    if ":" in host and not host.startswith("["):
        host = "[%s]" % host
    return "%s:%d" % (host, port)


class Refused(Exception):
    """An upstream fetch that ends in an answer of the accelerator's own."""

    def __init__(self, status, reason, text):
        super().__init__(text)
        self.status, self.reason, self.text = status, reason, text


class Upstream:
    """One answered upstream fetch: the socket after the head, the head's
    status, reason and headers, and the body bytes already read."""

    def __init__(self, sock, status, reason, head, extra):
        self.sock, self.status, self.reason, self.head, self.extra = (
            sock, status, reason, head, extra)


class Accelerator:
    def __init__(self, standin):
        self.si = standin

    def handle(self, conn, addr, listener):
        si = self.si
        req, entry, arrived = si.read_request(conn, addr, "ruvo", listener)
        if req is None:
            return
        if req.path == "/ruvoplaybyopen":
            kind = "headonly" if req.params.get("headonly") == b"1" else "play"
        elif req.path == "/ruvodownloadbyurl":
            kind = "download"
        else:
            kind = None
        si.requests.update(entry, kind=kind)
        ans = si.answer(conn, entry, {}, arrived)
        try:
            if kind is None:
                ans.simple(404, "Not Found", "unknown accelerator request")
                return
            problems = self._conformance(req, kind, entry)
            if problems and si.strict:
                ans.simple(400, "Bad Request", "; ".join(problems))
                return
            url = req.params.get("url")
            if not url:
                ans.simple(400, "Bad Request", "no url parameter")
                return
            segment = None
            title = None
            si.requests.update(entry, url=url.decode("utf-8", "replace"))
            if kind != "download":
                m = CONTENT_URL.fullmatch(url.decode("utf-8", "surrogateescape"))
                if m is None:
                    si.requests.problem(entry, "url is not a content URL")
                else:
                    segment = int(m.group("index"))
                    title = m.group("name")
                    self._check_head_length(req, title, segment, entry)
            si.requests.update(entry, segment=segment, title=title)
            faults = si.faults.take("ruvo", kind, segment)
            ans = si.answer(conn, entry, faults, arrived)
            if "status" in faults:
                code = faults["status"]["status"]
                ans.simple(code, "Injected", "injected status %d" % code)
                return
            self._relay(ans, req, kind, url, faults)
        except ClientGone:
            pass
        finally:
            ans.finish()

    def _conformance(self, req, kind, entry):
        problems = []
        if not RUVO_LINE[kind].fullmatch(req.request_line):
            problems.append("request line differs from the %s form" % kind)
        expected = [b"Accept: */*", None, b"Host: 127.0.0.1:%d" % self.si.ruvo_port,
                    b"Connection: close", b"Cache-Control: no-cache"]
        if kind != "headonly":
            expected.append("range")
        expected.append("referer")
        lines = req.header_lines
        if len(lines) != len(expected):
            problems.append("%d header lines, expected %d" % (len(lines), len(expected)))
        for i, (want, got) in enumerate(zip(expected, lines)):
            if want is None:
                ok = got.startswith(b"User-Agent: ")
            elif want == "range":
                ok = re.fullmatch(rb"Range:bytes=\d+-", got) is not None
            elif want == "referer":
                ok = got.startswith(b"referer: ") and len(got) > len(b"referer: ")
            else:
                ok = got == want
            if not ok:
                problems.append("header line %d is %r" % (i + 2, got.decode("latin-1")))
        for p in problems:
            self.si.requests.problem(entry, p)
        return problems

    def _check_head_length(self, req, title, segment, entry):
        text = req.params.get("headlength")
        path = self.si.store.segment_path(title, segment)
        if text is None or path is None:
            return
        actual = cached_head_length(path)
        if actual is not None and text != str(actual).encode():
            self.si.requests.problem(entry, "headlength %s differs from the segment's %d"
                                     % (text.decode("latin-1"), actual))

    def _relay(self, ans, req, kind, url, faults):
        start = 0
        if kind != "headonly" and "ignore_range" not in faults:
            m_range = re.fullmatch(r"\s*bytes\s*=\s*(\d+)\s*-\s*", req.header("Range") or "")
            if m_range:
                start = int(m_range.group(1))
        try:
            up = self._fetch(url, start, "bad_key" in faults, ans.entry)
        except Refused as e:
            ans.simple(e.status, e.reason, e.text)
            return
        source = None
        try:
            status = up.status
            length = up.head.header("Content-Length")
            length = int(length) if length and length.strip().isdigit() else None
            if status not in (200, 206):
                body = up.extra[:length] if length is not None else up.extra
                ans.head(status, up.reason,
                         [("Content-Type", "text/plain"), ("Content-Length", str(len(body))),
                          ("Connection", "close")])
                try:
                    write_all(ans.sock, body)
                except PartialWrite as e:
                    self.si.requests.update(ans.entry, body_bytes_sent=e.written,
                                            client_closed=True)
                    raise ClientGone()
                ans.sent = len(body)
                self.si.requests.update(ans.entry, body_bytes_sent=len(body))
                return
            headers = [("Content-Type", up.head.header("Content-Type") or "video/mp4")]
            if length is not None:
                headers.append(("Content-Length", str(length)))
            content_range = up.head.header("Content-Range") if status == 206 else None
            if "wrong_content_range" in faults:
                total = length or 0
                content_range = faults["wrong_content_range"]["content_range"] or \
                    "bytes %d-%d/%d" % (start + 1, start + total, start + total)
            if content_range:
                headers.append(("Content-Range", content_range))
            headers += [("Accept-Ranges", "bytes"), ("Connection", "close")]
            reason = "Partial Content" if status == 206 else "OK"
            ans.head(status, reason, headers)
            source = SocketSource(up.sock, up.extra)
            ans.body(source, length)
        finally:
            if source:
                source.close()
            up.sock.close()

    def _fetch(self, url, start, spoil_key, entry):
        """Fetches url from an allowed origin, following redirects; returns
        the Upstream of the final answer or raises Refused."""
        followed = []
        while True:
            m = UPSTREAM_URL.fullmatch(url)
            if m is None:
                raise Refused(400, "Bad Request", "url is not an http:// or https:// address")
            scheme = m.group("scheme")
            host = m.group("host").decode("latin-1").strip("[]")
            port = int(m.group("port")) if m.group("port") else DEFAULT_PORTS[scheme]
            hostport = m.group("host") + (b":" + m.group("port") if m.group("port") else b"")
            target = m.group("target") or b"/"
            if origin_key(host, port) not in self.si.upstream_allowed:
                raise Refused(403, "Forbidden", "upstream %s is not allowed"
                              % hostport.decode("latin-1"))
            if spoil_key and not followed:
                target = re.sub(rb"([?&]key=)[^&]*", rb"\g<1>" + b"0" * 32, target)
            up = self._connect(scheme, host, port, entry)
            request = (b"GET " + encode_request_target(target) + b" HTTP/1.1\r\n"
                       b"Host: " + hostport + b"\r\n"
                       b"User-Agent: lmvod-standin-accelerator\r\n")
            if start:
                request += b"Range: bytes=%d-\r\n" % start
            request += b"Connection: close\r\n\r\n"
            try:
                answer = self._exchange(up, request, scheme)
            except BaseException:
                up.close()
                raise
            self.si.requests.update(entry, upstream_status=answer.status)
            location = answer.head.header("Location")
            if answer.status not in REDIRECT_STATUSES or not location:
                return answer
            up.close()
            if len(followed) == MAX_UPSTREAM_REDIRECTS:
                raise Refused(502, "Bad Gateway", "upstream: more than %d redirects"
                              % MAX_UPSTREAM_REDIRECTS)
            url = urllib.parse.urljoin(url.decode("latin-1"), location).encode("latin-1")
            followed.append(url.decode("latin-1"))
            self.si.requests.update(entry, upstream_redirects=list(followed))

    def _connect(self, scheme, host, port, entry):
        try:
            up = socket.create_connection((host, port), timeout=10)
        except OSError as e:
            self.si.requests.update(entry, upstream_error=str(e))
            raise Refused(502, "Bad Gateway", "upstream %s: %s" % (origin_key(host, port), e))
        if scheme != b"https":
            return up
        try:
            return self.si.tls_client_context().wrap_socket(up, server_hostname=host)
        except OSError as e:
            up.close()
            self.si.requests.update(entry, upstream_error=str(e))
            raise Refused(502, "Bad Gateway", "upstream %s: TLS: %s"
                          % (origin_key(host, port), e))

    def _exchange(self, up, request, scheme):
        try:
            up.sendall(request)
        except OSError as e:
            raise Refused(502, "Bad Gateway", "upstream: %s" % e)
        raw, extra = read_head(up)
        if scheme == b"https":
            up.settimeout(30)
        else:
            up.settimeout(None)       # splice wants a blocking socket
            set_recv_timeout(up, 30)
        status_line = raw.split(b"\r\n", 1)[0]
        sm = re.match(rb"HTTP/1\.[01] (\d{3})(?: (.*))?$", status_line)
        if extra is None or sm is None:
            raise Refused(502, "Bad Gateway", "upstream answered no HTTP head")
        head = Request(b"X / X\r\n" + raw.split(b"\r\n", 1)[1])
        return Upstream(up, int(sm.group(1)), (sm.group(2) or b"").decode("latin-1"),
                        head, extra)
