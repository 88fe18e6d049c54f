"""The content network: segments behind their access key, plain files by
their path, Range on both, and the redirect route. It serves every content
listener (plain and https, IPv4 and IPv6 loopback) alike."""

import os
import re

from .httpio import ClientGone, FileSource, parse_range
from .titles import title_params

REDIRECT_PREFIX = b"/_redirect/"
REDIRECT_REASONS = {301: "Moved Permanently", 302: "Found", 303: "See Other",
                    307: "Temporary Redirect", 308: "Permanent Redirect"}
REDIRECT_ROUTE = re.compile(rb"/_redirect/(\d+)/(\d+|loop)/(abs|rel|dots|http|https)(/.*)")


class RedirectError(ValueError):
    pass


def redirect_location(raw_path, raw_query, origin_of):
    """(status, Location) for a path of the redirect route

        /_redirect/<status>/<hops>/<form>/<target path>

    Each answer takes one hop off; the last one points at the target path,
    the query kept throughout. hops `loop` points back at itself. The form
    of the Location: `abs` absolute on the same origin, `rel` path-absolute
    (/...), `dots` relative to the current path (../../...), `http` and
    `https` absolute on the plain or the TLS listener (crossing schemes).
    origin_of(form) gives the scheme://host:port for the absolute forms, or
    None when that listener does not run."""
    m = REDIRECT_ROUTE.fullmatch(raw_path)
    if m is None:
        raise RedirectError("redirect route: /_redirect/<status>/<hops>/"
                            "<abs|rel|dots|http|https>/<target path>")
    status, hops, form, rest = int(m.group(1)), m.group(2), m.group(3), m.group(4)
    if status not in REDIRECT_REASONS:
        raise RedirectError("redirect status must be one of %s" % sorted(REDIRECT_REASONS))
    if hops == b"loop":
        path = raw_path
    elif int(hops) < 1:
        raise RedirectError("redirect hops must be 1 or more")
    elif int(hops) == 1:
        path = rest
    else:
        path = b"/_redirect/%d/%d/%s%s" % (status, int(hops) - 1, form, rest)
    if raw_query:
        path += b"?" + raw_query
    if form == b"rel":
        return status, path.decode("latin-1")
    if form == b"dots":
        depth = raw_path.count(b"/") - 1
        return status, (b"../" * depth + path[1:]).decode("latin-1")
    origin = origin_of(form.decode("ascii"))
    if origin is None:
        raise RedirectError("no %s listener for a redirect of form %s"
                            % ("https" if form == b"https" else "plain", form.decode()))
    return status, origin + path.decode("latin-1")


class ContentNetwork:
    def __init__(self, standin):
        self.si = standin

    def handle(self, conn, addr, listener):
        si = self.si
        req, entry, arrived = si.read_request(conn, addr, "cdn", listener)
        if req is None:
            return
        segment = None
        title = None
        m = re.fullmatch(r"/(\d+)/(.+)", req.path)
        if req.raw_path.startswith(REDIRECT_PREFIX):
            kind = "redirect"
        elif m and si.store.title_dir(m.group(2)):
            segment = int(m.group(1))
            title = m.group(2)
            kind = "segment"
        else:
            kind = "file"
        si.requests.update(entry, kind=kind, segment=segment, title=title)
        faults = si.faults.take("cdn", kind, segment)
        ans = si.answer(conn, entry, faults, arrived)
        try:
            if req.method not in ("GET", "HEAD") or not req.ok:
                ans.simple(405, "Method Not Allowed", "GET or HEAD only")
                return
            if "status" in faults:
                code = faults["status"]["status"]
                ans.simple(code, "Injected", "injected status %d" % code)
                return
            if kind == "redirect":
                self._redirect(ans, req, listener, entry)
                return
            if kind == "segment":
                ok, reason = self._check_segment_query(req.params, title, "bad_key" in faults)
                if not ok:
                    si.requests.update(entry, refused=reason)
                    ans.simple(403, "Forbidden", "forbidden: " + reason)
                    return
                path = si.store.segment_path(title, segment)
            else:
                path = si.store.plain_file(req.path)
            if path is None:
                ans.simple(404, "Not Found", "not found")
                return
            self._send_file(ans, req, path, faults)
        except ClientGone:
            pass
        finally:
            ans.finish()

    def _redirect(self, ans, req, listener, entry):
        def origin_of(form):
            if form == "abs":
                host = req.header("Host")
                return "%s://%s" % (listener.scheme, host or listener.address)
            other = self.si.content_listener(form, listener.family)
            return other.origin if other else None

        try:
            status, location = redirect_location(req.raw_path, req.raw_query, origin_of)
        except RedirectError as e:
            ans.simple(400, "Bad Request", str(e))
            return
        self.si.requests.update(entry, location=location)
        ans.simple(status, REDIRECT_REASONS[status], "see " + location,
                   extra_headers=[("Location", location)])

    def _check_segment_query(self, params, title, force_bad):
        if force_bad:
            return False, "bad key (injected)"
        expected = title_params(title)
        for name in ("k", "type", "vvid"):
            value = params.get(name)
            if value is None or value.decode("utf-8", "replace") != expected[name]:
                return False, "parameter %s does not match the title" % name
        key = params.get("key")
        return self.si.keys.check(key.decode("latin-1") if key is not None else None,
                                  self.si.now())

    def _send_file(self, ans, req, path, faults):
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            rng = "ignore" if "ignore_range" in faults else parse_range(req.header("Range"), size)
            if rng == "unsatisfiable":
                ans.head(416, "Range Not Satisfiable",
                         [("Content-Range", "bytes */%d" % size), ("Content-Length", "0"),
                          ("Connection", "close")])
                return
            headers = [("Content-Type", "video/mp4" if path.endswith(".mp4")
                        else "application/octet-stream")]
            if rng == "ignore":
                start, count, status, reason = 0, size, 200, "OK"
            else:
                start, count, status, reason = rng[0], rng[1] - rng[0] + 1, 206, "Partial Content"
            headers.append(("Content-Length", str(count)))
            content_range = None
            if status == 206:
                content_range = "bytes %d-%d/%d" % (start, start + count - 1, size)
            if "wrong_content_range" in faults:
                content_range = faults["wrong_content_range"]["content_range"] or \
                    "bytes %d-%d/%d" % (start + 1, start + count, size)
            if content_range:
                headers.append(("Content-Range", content_range))
            headers += [("Accept-Ranges", "bytes"), ("Connection", "close")]
            ans.head(status, reason, headers)
            if req.method == "HEAD":
                return
            ans.body(FileSource(f.fileno(), start), count)
