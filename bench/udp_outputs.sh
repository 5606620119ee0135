#!/bin/sh
# What carrying UDP station outputs costs the gateway: the Release gateway in
# a network namespace of its own with FEEDS UDP sites, each fed 5 Mbit/s of
# 1316-byte datagrams (475 a second) from 127.0.0.1, and FEEDS UDP stations
# on 127.0.0.1, station k's source being site k. After a warm-up of 3 s it
# counts, over SECONDS, the gateway's CPU time (utime + stime from
# /proc/PID/stat) and the datagrams sent to the sites and received by the
# stations.
#
#   bench/udp_outputs.sh [FEEDS] [SECONDS]     8 and 20 by default
#
# VANTORELLE_BINARY picks the gateway (build/release/vantorelle by default),
# so that two builds can be compared; UDP_OUTPUTS=0 leaves the stations
# without a source, which gives what the ingests alone cost; SITES=srt makes
# the sites SRT ones, each called by an srt-live-transmit that relays its
# feed (then srt-live-transmit is needed too). Needs root (or unprivileged user
# namespaces), curl, python3 and a Release build (see bench/reconnect.sh).
set -eu
feeds=${1:-8}
seconds=${2:-20}
bench_name=udp-outputs
bench_args="$feeds $seconds"
. "$(dirname "$0")/gateway_netns.sh"

python3 - "$feeds" "$seconds" "$api" "$gateway" "${UDP_OUTPUTS:-1}" "${SITES:-udp}" <<'PY'
import json, os, socket, subprocess, sys, time, urllib.request
from multiprocessing import Process, Value

feeds, seconds, api, gateway = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
routed = sys.argv[5] != "0"
protocol = "Srt" if sys.argv[6] == "srt" else "UdpMpegTs"
warmup = 3.0
rate = 5_000_000 // (1316 * 8)  # datagrams a second per feed


def post(path, body):
    request = urllib.request.Request(api + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as r:
        text = r.read()
        return json.loads(text) if text else None


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# The stations' receivers, bound before the stations exist.
receivers = []
for _ in range(feeds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:  # beyond rmem_max as root
        s.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)  # SO_RCVBUFFORCE
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind(("127.0.0.1", 0))
    s.setblocking(False)
    receivers.append(s)

ports = []
for i in range(feeds):
    post("/api/sites", {"name": "Feed %d" % (i + 1), "protocol": protocol})
state = json.load(urllib.request.urlopen(api + "/api/state", timeout=10))
sites = sorted((s for s in state["remote_sites"].values() if s["name"].startswith("Feed ")), key=lambda s: s["index"])
assert len(sites) == feeds, sites
# Where the feeder sends each feed: the site's ingest port, or for SRT sites
# the UDP input of the srt-live-transmit that calls it.
callers = []
if protocol == "Srt":
    targets = [("127.0.0.1", 20000 + i) for i in range(feeds)]
    for (host, port), site in zip(targets, sites):
        callers.append(subprocess.Popen(["srt-live-transmit", "-q", "-loglevel:fatal", "udp://:%d" % port,
                                         "srt://127.0.0.1:%d" % (5000 + site["index"])],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
else:
    targets = [("127.0.0.1", 5000 + s["index"]) for s in sites]
for i, (site, receiver) in enumerate(zip(sites, receivers)):
    post("/api/stations", {"name": "Out %d" % (i + 1), "host": "127.0.0.1", "protocol": "UdpMpegTs",
                           "dest_port": receiver.getsockname()[1]})
state = json.load(urllib.request.urlopen(api + "/api/state", timeout=10))
stations = sorted((d for d in state["stations"] if d["protocol"] == "UdpMpegTs"), key=lambda d: d["index"])
for site, station in zip(sites if routed else [], stations):
    post("/api/stations/%s/source" % station["id"], {"RemoteSite": {"site_id": site["id"]}})

counting = Value("b", 0)
sent = Value("q", 0)
done = Value("b", 0)


def feed():
    # Every feed paced on one clock: each 2 ms tick sends what is due.
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # The second byte says whether the datagram was sent in the window.
    outside = b"\x47\x00" + bytes(1314)
    inside = b"\x47\x01" + bytes(1314)
    start = time.monotonic()
    due = 0
    mine = 0
    while not done.value:
        now = time.monotonic()
        target = int((now - start) * rate)
        for _ in range(target - due):
            payload = inside if counting.value else outside
            for t in targets:
                out.sendto(payload, t)
                if payload is inside:
                    mine += 1
        due = max(due, target)
        time.sleep(0.002)
    sent.value = mine


feeder = Process(target=feed)
feeder.start()
time.sleep(warmup)


def traffic():
    """Datagrams the ingests took and the outputs sent so far, by the gateway's count."""
    now = json.load(urllib.request.urlopen(api + "/api/state", timeout=10))
    took = sum(now["remote_sites"][s["id"]]["ingest_traffic"]["packets_total"] for s in sites)
    gave = sum(d["dest_traffic"]["packets_total"] for d in now["stations"] if d["protocol"] == "UdpMpegTs")
    return took, gave


counting.value = 1
traffic_before = traffic()
cpu_before = cpu_seconds(gateway)
start = time.monotonic()
received = 0


def drain_for(span):
    """Reads what the stations got, for `span` seconds; the datagrams of the window that count."""
    global received
    began = time.monotonic()
    while time.monotonic() - began < span:
        for r in receivers:
            while True:
                try:
                    received += r.recv(2048)[1]
                except BlockingIOError:
                    break
        time.sleep(0.002)


drain_for(seconds)
counting.value = 0
cpu = cpu_seconds(gateway) - cpu_before
traffic_after = traffic()
wall = time.monotonic() - start
# What was sent in the window and still on its way arrives within moments.
drain_for(0.3)
done.value = 1
feeder.join()
for c in callers:
    c.terminate()
print("%d %s feeds%s at %d datagrams/s each, %.1f s: gateway CPU %.2f s (%.1f %% of a core, %.3f s per feed-minute); "
      "datagrams sent %d, received %d (%.2f %%)" % (feeds, "SRT" if protocol == "Srt" else "UDP", "" if routed else " (stations unrouted)", rate, wall, cpu, 100 * cpu / wall,
                                                   cpu / wall * 60 / feeds, sent.value, received,
                                                   100.0 * received / max(sent.value, 1)))
print("  by the gateway's count over the window: ingests took %d, outputs sent %d" %
      (traffic_after[0] - traffic_before[0], traffic_after[1] - traffic_before[1]))
PY
