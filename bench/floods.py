"""Floods from many loopback addresses against a gateway on 127.0.0.1:8080,
and an operator at an address of its own who keeps asking beside them.

Run through bench/floods.sh, which starts the gateway in a network namespace
of its own. Every flood client keeps its connections up: one that is closed
or refused is opened again at once, as an attacker would.

  websockets  one address (127.0.0.2) holding as many /ws connections as it
              gets, 200 wanted; it reads its frames, so it is never cut for
              being slow
  handful     the same from 8 addresses (127.0.3.1-8), 200 wanted in all:
              enough to take every live-state websocket there is
  uploads     600 POST /api/slate-image with Content-Length: 2000000 that
              send nothing, from 40 addresses (127.0.1.1-40)
  readers     600 connections from 40 addresses (127.0.2.1-40), each asking
              20 times in a row for the dashboard script and reading nothing
  all         websockets, uploads and readers at once
  halfopen    600 connections from 300 addresses (127.0.4.1-127.0.5.45), each
              sending "GET / HTTP/1.1" and its line end, then one more header
              byte every 5 s, never the whole header; the operator has two
              dashboards open before it begins

For each flood the operator (127.0.0.200) asks every 250 ms, each time on
connections of its own: GET /api/state, a 19-byte POST /api/gateway, and a
dashboard: its page, its script, its live-state websocket (handshake and
first state) and, when that is refused, GET /api/state as the dashboard then
does. It prints how many got an answer (within 5 s), the median and slowest
answer, and the gateway's resident memory before, at most during, and 5 s
after the flood. Dashboards held open through a flood are said live when
they are never cut and a state reaches each at least every 2.5 s (the
gateway sends one every 2 s).
"""

import ipaddress
import multiprocessing
import os
import resource
import socket
import statistics
import sys
import threading
import time

GATEWAY = ("127.0.0.1", 8080)
OPERATOR = "127.0.0.200"
HOST = "127.0.0.1:8080"
LIMIT = 5.0  # an answer later than this counts as none


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def connect(source, timeout=LIMIT):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(GATEWAY)
    return s


def read_head(s):
    """The status code and the bytes after the header, or None."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return None, b"", b""
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), rest, head


def exchange(source, request):
    """Sends one request and reads its whole answer: the status, or None."""
    s = connect(source)
    try:
        s.sendall(request)
        status, rest, head = read_head(s)
        if status is None:
            return None
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(rest) < length:
            chunk = s.recv(65536)
            if not chunk:
                return None
            rest += chunk
        return status
    finally:
        s.close()


def get(path):
    return f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode()


def upgrade():
    return (f"GET /ws HTTP/1.1\r\nHost: {HOST}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode()


def first_frame(s, rest):
    """Reads one server frame's payload after the handshake."""
    buf = rest

    def need(n):
        nonlocal buf
        while len(buf) < n:
            chunk = s.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            buf += chunk

    need(2)
    length = buf[1] & 0x7F
    at = 2
    if length == 126:
        need(4)
        length, at = int.from_bytes(buf[2:4], "big"), 4
    elif length == 127:
        need(10)
        length, at = int.from_bytes(buf[2:10], "big"), 10
    need(at + length)
    return buf[at:at + length]


def dashboard_state(source, script):
    """What a dashboard opened now shows: its page and script, then 'live'
    when its websocket brings a state, 'polled' when the websocket is
    refused and GET /api/state answers (as the dashboard then fetches it), or
    None."""
    if exchange(source, get("/")) != 200 or exchange(source, get(script)) != 200:
        return None
    s = connect(source)
    try:
        s.sendall(upgrade())
        status, rest, _ = read_head(s)
        if status == 101:
            # The first frame is the stored configuration; the live state
            # follows within 2 s, but the board shows from the first.
            return "live" if first_frame(s, rest).startswith(b"{") else None
    except (OSError, ConnectionError, TypeError):
        pass
    finally:
        s.close()
    return "polled" if exchange(source, get("/api/state")) == 200 else None


class HeldDashboards:
    """Dashboards the operator keeps open through a flood: each reads its
    states on a thread of its own and notes when they arrive."""

    def __init__(self, count):
        self.sockets = []
        for _ in range(count):
            s = connect(OPERATOR)
            s.sendall(upgrade())
            status, rest, _ = read_head(s)
            if status != 101:
                raise RuntimeError(f"a dashboard's websocket was refused ({status}) before the flood")
            self.sockets.append((s, rest))
        self.arrivals = [[] for _ in self.sockets]
        self.cut = [False] * len(self.sockets)
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.read, args=(i,), daemon=True) for i in range(len(self.sockets))]
        for t in self.threads:
            t.start()

    def read(self, i):
        s, buf = self.sockets[i]
        s.settimeout(1)
        while not self.stop.is_set():
            # One whole frame at a time, its header first.
            try:
                while len(buf) < 2:
                    buf += self.recv(s)
                length, at = buf[1] & 0x7F, 2
                if length >= 126:
                    at = 4 if length == 126 else 10
                    while len(buf) < at:
                        buf += self.recv(s)
                    length = int.from_bytes(buf[2:at], "big")
                while len(buf) < at + length:
                    buf += self.recv(s)
            except TimeoutError:
                continue
            except (OSError, ConnectionError):
                if not self.stop.is_set():
                    self.cut[i] = True
                return
            buf = buf[at + length:]
            self.arrivals[i].append(time.monotonic())

    @staticmethod
    def recv(s):
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        return chunk

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join()
        for s, _ in self.sockets:
            s.close()

    def report(self, started, ended):
        lines = []
        for i, times in enumerate(self.arrivals):
            during = [started] + [t for t in times if started <= t <= ended] + [ended]
            gap = max(b - a for a, b in zip(during, during[1:]))
            live = not self.cut[i] and gap <= 2.5
            lines.append(f"    held dashboard {i + 1}: {'live' if live else 'NOT live'}, "
                         f"{len(during) - 2} states during the probe, longest wait {gap:.1f} s"
                         + (", cut" if self.cut[i] else ""))
        return "\n".join(lines)


class Probe:
    """The operator: asks every 250 ms until stopped."""

    def __init__(self, script):
        self.script = script
        self.times = {"GET /api/state": [], "POST /api/gateway": [], "dashboard": []}
        self.failed = {k: 0 for k in self.times}
        self.failed_at = []
        self.started = time.monotonic()
        self.modes = {}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def timed(self, name, fn):
        started = time.monotonic()
        try:
            result = fn()
        except OSError:
            result = None
        took = time.monotonic() - started
        if result in (None, False) or took > LIMIT:
            self.failed[name] += 1
            self.failed_at.append(round(started - self.started, 1))
        else:
            self.times[name].append(took)
        return result

    def run(self):
        post = (f"POST /api/gateway HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: application/json\r\n"
                'Content-Length: 19\r\nConnection: close\r\n\r\n{"addr":"10.0.0.1"}').encode()
        while not self.stop.is_set():
            self.timed("GET /api/state", lambda: exchange(OPERATOR, get("/api/state")) == 200)
            self.timed("POST /api/gateway", lambda: exchange(OPERATOR, post) == 204)
            mode = self.timed("dashboard", lambda: dashboard_state(OPERATOR, self.script))
            if mode:
                self.modes[mode] = self.modes.get(mode, 0) + 1
            self.stop.wait(0.25)

    def report(self):
        lines = []
        for name, times in self.times.items():
            n = len(times)
            if n:
                lines.append(f"    {name:18} {n:4} answered, {self.failed[name]} not; "
                             f"median {statistics.median(times) * 1000:.0f} ms, slowest {max(times) * 1000:.0f} ms")
            else:
                lines.append(f"    {name:18}    0 answered, {self.failed[name]} not")
        if self.failed_at:
            lines.append(f"    not answered at (s into the probe): {self.failed_at[:12]}")
        if self.modes:
            lines.append("    dashboard showed the state: " +
                         ", ".join(f"{k} {v}" for k, v in sorted(self.modes.items())))
        return "\n".join(lines)


class Flood:
    """Keeps `count` connections open from `sources`, each sending `request`
    once; whatever the gateway closes (or refuses) is opened again within
    0.1 s. With `read` the answers are read and dropped, else never taken.
    Runs in a process of its own, so the operator's timings are not the
    flood's."""

    ESTABLISHED = 1

    def __init__(self, name, sources, count, request, read=False, dribble=None):
        self.name, self.sources, self.count, self.request, self.read = name, sources, count, request, read
        # Sends one more byte on each connection every `dribble` seconds.
        self.dribble = dribble
        self.stop = multiprocessing.Event()
        self.opened_count = multiprocessing.Value("q", 0)
        self.process = multiprocessing.Process(target=self.run, daemon=True)

    @property
    def opened(self):
        return self.opened_count.value

    def open_one(self, i):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if not self.read:
            # A reader that never reads takes no more than a small socket holds.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(2)
        try:
            s.bind((self.sources[i % len(self.sources)], 0))
            s.connect(GATEWAY)
            s.sendall(self.request)
        except OSError:
            s.close()
            return None
        s.setblocking(False)
        with self.opened_count.get_lock():
            self.opened_count.value += 1
        return s

    def alive(self, s):
        if self.read:
            try:
                while True:
                    if not s.recv(65536):
                        return False
            except BlockingIOError:
                return True
            except OSError:
                return False
        try:
            return s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0 and \
                s.getsockopt(socket.SOL_TCP, socket.TCP_INFO, 1)[0] == self.ESTABLISHED
        except OSError:
            return False

    def run(self):
        held = [None] * self.count
        last_sent = [0.0] * self.count
        while not self.stop.is_set():
            for i, s in enumerate(held):
                if self.stop.is_set():
                    break
                if s is not None and not self.alive(s):
                    s.close()
                    s = held[i] = None
                if s is None:
                    held[i] = self.open_one(i)
                    last_sent[i] = time.monotonic()
                elif self.dribble and time.monotonic() - last_sent[i] >= self.dribble:
                    try:
                        s.send(b"a")
                    except OSError:
                        pass
                    last_sent[i] = time.monotonic()
            self.stop.wait(0.1)
        for s in held:
            if s is not None:
                s.close()

    def start(self):
        self.process.start()

    def end(self):
        self.stop.set()
        self.process.join()


def addresses(prefix, n):
    return [f"{prefix}.{i}" for i in range(1, n + 1)]


def addresses_from(first, n):
    start = ipaddress.IPv4Address(first)
    return [str(start + i) for i in range(n)]


def floods(script):
    stalled = (f"POST /api/slate-image HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: image/png\r\n"
               "Content-Length: 2000000\r\n\r\n").encode()
    readers = get(script).replace(b"Connection: close\r\n", b"") * 20
    return {
        "websockets": [Flood("websockets", ["127.0.0.2"], 200, upgrade(), read=True)],
        "handful": [Flood("handful", addresses("127.0.3", 8), 200, upgrade(), read=True)],
        "uploads": [Flood("uploads", addresses("127.0.1", 40), 600, stalled)],
        "readers": [Flood("readers", addresses("127.0.2", 40), 600, readers)],
        "halfopen": [Flood("halfopen", addresses_from("127.0.4.1", 300), 600, b"GET / HTTP/1.1\r\n", dribble=5)],
    }


# Dashboards the operator holds open through a flood, beside the ones it opens
# and closes as it probes.
HELD_DASHBOARDS = {"halfopen": 2}


def script_path():
    s = connect(OPERATOR)
    s.sendall(get("/"))
    page = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        page += chunk
    s.close()
    at = page.index(b"/assets/index-")
    return page[at:page.index(b'"', at)].decode()


def main():
    pid = int(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    which = sys.argv[3].split(",") if len(sys.argv) > 3 else \
        ["websockets", "handful", "uploads", "readers", "all", "halfopen"]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    script = script_path()
    print(f"gateway pid {pid}, {seconds:.0f} s per flood, script {script}")
    for name in which:
        chosen = floods(script)
        everything = ("websockets", "uploads", "readers")
        group = [f for k in everything for f in chosen[k]] if name == "all" else chosen[name]
        before = rss_mb(pid)
        load_before = os.getloadavg()[0]
        cpu_before = cpu_seconds(pid)
        boards = HeldDashboards(HELD_DASHBOARDS.get(name, 0))
        for f in group:
            f.start()
        time.sleep(3)  # the flood takes its places first
        probe = Probe(script)
        probe.thread.start()
        peak = before
        probe_started = time.monotonic()
        end = probe_started + seconds
        while time.monotonic() < end:
            peak = max(peak, rss_mb(pid))
            time.sleep(0.5)
        cpu = (cpu_seconds(pid) - cpu_before) / (time.monotonic() - end + seconds + 3)
        probe.stop.set()
        probe.thread.join()
        probe_ended = time.monotonic()
        boards.close()
        for f in group:
            f.end()
        time.sleep(5)  # the gateway lets go of what the flood held
        after = rss_mb(pid)
        load_after = os.getloadavg()[0]
        print(f"{name}: flood connections opened {sum(f.opened for f in group)}; "
              f"gateway RSS {before:.0f} MB before, {peak:.0f} MB at most during, {after:.0f} MB 5 s after, "
              f"CPU {cpu:.1f} cores; "
              f"load average {load_before:.1f} -> {load_after:.1f}")
        print(probe.report())
        if boards.sockets:
            print(boards.report(probe_started, probe_ended))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
