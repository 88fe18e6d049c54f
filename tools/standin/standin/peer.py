"""The peer window: an abstract-namespace Unix stream socket that answers
the accelerator-port query (message 1233) with the accelerator's port, and
misbehaves on request (wrong answer, delay, close)."""

import socket
import struct
import time

DEFAULT_PEER_NAME = "MeshKeeper_XXXX"
PEER_PORT_MESSAGE = 1233


def peer_listener(name):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.bind("\0" + name)
    except OSError as e:
        sock.close()
        raise OSError(e.errno, "peer window name %r: %s" % (name, e.strerror))
    sock.listen(16)
    return sock


class PeerWindow:
    def __init__(self, standin):
        self.si = standin
        self.settings = {}

    def reset(self):
        self.settings = {}

    def configure(self, settings):
        """Checks and takes the behaviour set through the control service."""
        if not isinstance(settings, dict) or set(settings) - {"answer", "delay", "close"}:
            raise ValueError("peer settings are answer, delay, close")
        answer = settings.get("answer")
        if answer is not None and (type(answer) is not int
                                   or not -2 ** 63 <= answer < 2 ** 63):
            raise ValueError("answer must be a 64-bit integer")
        if type(settings.get("delay", 0)) not in (int, float) or settings.get("delay", 0) < 0:
            raise ValueError("delay must be a number of seconds")
        if type(settings.get("close", False)) is not bool:
            raise ValueError("close must be true or false")
        self.settings = settings

    def handle(self, conn, addr, listener):
        si = self.si
        conn.settimeout(5)
        while True:
            data = b""
            while len(data) < 24:
                try:
                    chunk = conn.recv(24 - len(data))
                except OSError:
                    return
                if not chunk:
                    if data:
                        si.requests.add("peer", "unix", data, incomplete=True)
                    return
                data += chunk
            message, wparam, lparam = struct.unpack("<qqq", data)
            settings = dict(self.settings)
            answer = si.ruvo_port if message == PEER_PORT_MESSAGE else 0
            if message == PEER_PORT_MESSAGE and settings.get("answer") is not None:
                answer = settings["answer"]
            entry = si.requests.add("peer", "unix", data, message=message, wparam=wparam,
                                    lparam=lparam, answer=None)
            delay = settings.get("delay", 0)
            if delay:
                deadline = time.monotonic() + delay
                while time.monotonic() < deadline and not si.stopping.is_set():
                    time.sleep(0.01)
            if settings.get("close"):
                si.requests.update(entry, done=True)
                return
            # Recorded before sending, so a test that has its answer sees it.
            si.requests.update(entry, answer=answer, done=True)
            try:
                conn.sendall(struct.pack("<q", answer))
            except OSError:
                si.requests.update(entry, client_closed=True)
                return
