"""The control service (HTTP on 127.0.0.1, JSON answers): play
information, the request record, faults, the peer window's behaviour and
the clock, for tests, benchmarks and people."""

import hashlib
import json
import os

from .faults import FaultError
from .httpio import Request, read_head
from .keys import make_access_key
from .record import SERVERS
from .text import url_encode_all, url_encode_keep_marks
from .titles import BWTYPE, title_params


class ControlService:
    def __init__(self, standin):
        self.si = standin

    def play_info(self, name):
        segments = self.si.store.segments(name)
        if not segments:
            return None
        params = title_params(name)
        now = int(self.si.now())
        digest = hashlib.sha1(name.encode("utf-8")).hexdigest()
        records = []
        seg_info = []
        for index, path, size, head in segments:
            varid = "rid=%s%02d&seg=%d" % (digest[:14], index % 100, index)
            head_text = str(head if head is not None else 0)
            records.append("%s|%s|0|%d" % (varid, head_text, size))
            key = make_access_key(self.si.secret, now)
            content = "http://%s/%d/%s?k=%s&type=%s&vvid=%s&key=%s" % (
                self.si.server_host, index, name, params["k"], params["type"], params["vvid"], key)
            accel = "%s&BWType=%d&level=1&vip=0&vipchannel=0" % (url_encode_all(content), BWTYPE)
            base = "http://127.0.0.1:%d/ruvoplaybyopen?url=%s" % (self.si.ruvo_port, accel)
            seg_info.append({
                "index": index, "varid": varid, "head_length": head, "size": size,
                "content_url": content,
                "plain_address": "http://%s/%d/%s" % (self.si.server_host, index, name),
                "ruvo_headonly": "%s&headonly=1&headlength=%s&source=7" % (base, head_text),
                "ruvo_range": "%s&headlength=%s&autoclose=false&source=7" % (base, head_text),
            })
        info = {
            "title": name,
            "link": "lmvoddownload://" + name,
            "server_host": self.si.server_host,
            "server_time": now,
            "server_time_oadate": now / 86400.0 + 25569.0,
            "bwtype": BWTYPE,
            "segment_list": ";".join(records),
            "type": params["type"], "vvid": params["vvid"], "k": params["k"],
            "vipchannel": 0,
            "total_size": sum(s[2] for s in segments),
            "segments": seg_info,
        }
        source = os.path.join(self.si.store.root, name, "source.mp4")
        if os.path.isfile(source):
            plain = "http://%s/%s/source.mp4" % (self.si.server_host, name)
            info["source_url"] = plain
            info["source_size"] = os.path.getsize(source)
            info["ruvo_download"] = ("http://127.0.0.1:%d/ruvodownloadbyurl?url=%s"
                                     "&autoclose=false&source=7"
                                     % (self.si.ruvo_port, url_encode_keep_marks(plain)))
        return info

    def handle(self, conn, addr, listener):
        conn.settimeout(10)
        raw, extra = read_head(conn)
        if extra is None:
            return
        req = Request(raw)
        length = req.header("Content-Length")
        body = extra
        if length and length.isdigit():
            while len(body) < int(length):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                body += chunk
        try:
            status, result = self.control(req.method, req.path, req.params, body)
        except FaultError as e:
            status, result = 400, {"error": str(e)}
        except ValueError as e:
            status, result = 400, {"error": "bad request: %s" % e}
        data = (json.dumps(result, indent=1) + "\n").encode("utf-8")
        reasons = {200: "OK", 400: "Bad Request", 404: "Not Found", 405: "Method Not Allowed"}
        head = ("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                "Connection: close\r\n\r\n" % (status, reasons.get(status, "X"), len(data)))
        conn.sendall(head.encode("latin-1") + data)

    def control(self, method, path, params, body):
        def param(name):
            value = params.get(name)
            return value.decode("utf-8") if value is not None else None

        def json_body():
            return json.loads(body.decode("utf-8")) if body.strip() else {}

        if method == "GET" and path in ("/", "/health"):
            return 200, {"ok": True}
        if method == "GET" and path == "/ports":
            return 200, self.si.ports()
        if method == "GET" and path == "/titles":
            return 200, {"titles": self.si.store.titles()}
        if method == "GET" and path.startswith("/play/"):
            info = self.play_info(path[len("/play/"):])
            if info is None:
                return 404, {"error": "no such title"}
            return 200, info
        if path == "/requests":
            if method == "GET":
                server = param("server")
                if server is not None and server not in SERVERS:
                    return 400, {"error": "server must be one of %s" % (SERVERS,)}
                return 200, {"requests": self.si.requests.list(server)}
            if method == "DELETE":
                self.si.requests.reset()
                return 200, {"ok": True}
        if method == "POST" and path == "/requests/reset":
            self.si.requests.reset()
            return 200, {"ok": True}
        if path == "/faults":
            if method == "GET":
                return 200, {"faults": self.si.faults.list()}
            if method == "POST":
                settings = json_body()
                settings_list = settings if isinstance(settings, list) else [settings]
                added = [self.si.faults.add(s) for s in settings_list]
                return 200, {"added": added, "faults": self.si.faults.list()}
            if method == "DELETE":
                self.si.faults.reset()
                return 200, {"ok": True}
        if method == "POST" and path == "/faults/reset":
            self.si.faults.reset()
            return 200, {"ok": True}
        if method == "POST" and path == "/peer":
            settings = json_body()
            self.si.peer_window.configure(settings)
            return 200, {"peer": settings}
        if method == "POST" and path == "/peer/reset":
            self.si.peer_window.reset()
            return 200, {"ok": True}
        if path == "/clock":
            if method == "POST":
                settings = json_body()
                self.si.clock_offset = float(settings.get("offset", 0))
            return 200, {"offset": self.si.clock_offset, "server_time": int(self.si.now())}
        if method == "POST" and path == "/reset":
            self.si.reset()
            return 200, {"ok": True}
        return 404, {"error": "unknown control request %s %s" % (method, path)}
