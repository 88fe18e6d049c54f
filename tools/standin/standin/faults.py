"""Faults that tests set through the control service: which answers they
change (server, request kind, segment, how many times) and with what
parameters. The answer code applies them (httpio.Answer and the two HTTP
servers)."""

import threading

FAULT_KINDS = {
    "ignore_range": {},
    "close_after": {"bytes": 0},
    "keep_open": {"seconds": 30.0},
    "stall": {"seconds": 30.0, "after_bytes": 0, "before_head": False},
    "rate": {"bytes_per_second": 1024 * 1024},
    "status": {"status": 404},
    "no_status_line": {},
    "no_content_length": {},
    "wrong_content_range": {"content_range": None},
    "bad_key": {},
    "latency": {"ms": 20},
}
REQUEST_KINDS = {"ruvo": ("headonly", "play", "download"),
                 "cdn": ("segment", "file", "redirect")}


class FaultError(ValueError):
    pass


class FaultTable:
    """Faults set by tests; each applies to the matching requests of one
    server, a given number of times or until reset."""

    def __init__(self):
        self.lock = threading.Lock()
        self.faults = []
        self.next_id = 1

    def add(self, params):
        if not isinstance(params, dict):
            raise FaultError("a fault is a JSON object")
        kind = params.get("kind")
        if kind not in FAULT_KINDS:
            raise FaultError("unknown fault kind %r" % (kind,))
        target = params.get("target", "ruvo")
        if target not in REQUEST_KINDS:
            raise FaultError("target must be 'ruvo' or 'cdn'")
        match = params.get("match")
        if isinstance(match, str):
            match = [match]
        if match is not None:
            if not isinstance(match, list) or any(m not in REQUEST_KINDS[target] for m in match):
                raise FaultError("match for %s must be among %s" % (target, REQUEST_KINDS[target]))
        times = params.get("times")
        if times is not None and (not isinstance(times, int) or times < 1):
            raise FaultError("times must be a positive integer")
        segment = params.get("segment")
        if segment is not None and not isinstance(segment, int):
            raise FaultError("segment must be an integer")
        fault = {"kind": kind, "target": target, "match": match, "segment": segment,
                 "times": times}
        for name, default in FAULT_KINDS[kind].items():
            value = params.get(name, default)
            if default is not None and not isinstance(value, type(default)) and not (
                    isinstance(default, float) and isinstance(value, int)):
                raise FaultError("%s must be %s" % (name, type(default).__name__))
            if default is None and value is not None and not isinstance(value, str):
                raise FaultError("%s must be a text" % name)
            fault[name] = value
        unknown = set(params) - set(fault)
        if unknown:
            raise FaultError("unknown fields %s" % sorted(unknown))
        with self.lock:
            fault["id"] = self.next_id
            self.next_id += 1
            self.faults.append(fault)
        return dict(fault)

    def reset(self):
        with self.lock:
            self.faults = []

    def list(self):
        with self.lock:
            return [dict(f) for f in self.faults]

    def take(self, target, request_kind, segment):
        """The faults that apply to one request, by kind (first match wins),
        counting down their times."""
        chosen = {}
        with self.lock:
            for fault in list(self.faults):
                if fault["target"] != target or fault["kind"] in chosen:
                    continue
                if fault["match"] is not None and request_kind not in fault["match"]:
                    continue
                if fault["segment"] is not None and fault["segment"] != segment:
                    continue
                chosen[fault["kind"]] = dict(fault)
                if fault["times"] is not None:
                    fault["times"] -= 1
                    if fault["times"] <= 0:
                        self.faults.remove(fault)
        return chosen
