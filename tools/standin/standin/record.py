"""The request record: one entry per request head received, kept up to
date while the answer goes out, read by tests through the control service."""

import base64
import json
import threading
import time

SERVERS = ("ruvo", "cdn", "peer")


class RequestLog:
    def __init__(self):
        self.lock = threading.Lock()
        self.entries = []
        self.seq = 0

    def add(self, server, peer, raw, **fields):
        entry = {"server": server, "time": time.time(), "peer": peer,
                 "head": raw.decode("latin-1"),
                 "head_base64": base64.b64encode(raw).decode("ascii"),
                 "problems": [], "faults": [], "status": None,
                 "content_length": None, "body_bytes_sent": 0, "body_bytes_acked": None,
                 "client_closed": False, "done": False}
        entry.update(fields)
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.entries.append(entry)
        return entry

    def update(self, entry, **fields):
        with self.lock:
            entry.update(fields)

    def problem(self, entry, text):
        with self.lock:
            entry["problems"].append(text)

    def list(self, server=None):
        with self.lock:
            return [json.loads(json.dumps(e)) for e in self.entries
                    if server is None or e["server"] == server]

    def reset(self):
        with self.lock:
            self.entries = []
