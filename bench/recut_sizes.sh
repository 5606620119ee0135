#!/bin/sh
# What an SRT station gets of a site that srt-live-transmit feeds at its
# defaults (1456-byte messages cut wherever they fall): the Release gateway in
# a network namespace of its own with one SRT site, fed 720p25 H.264 and AAC
# at 5 Mbit/s (encoded once, sent live) through srt-live-transmit, and one
# SRT station whose first slot is routed to it and answered by an
# srt-live-transmit listener that hands each message on as one UDP datagram.
# After a warm-up of 3 s it counts, over SECONDS, the messages the site sent
# and those the station got, by size.
#
#   bench/recut_sizes.sh [SECONDS]     20 by default
#
# VANTORELLE_BINARY picks the gateway (build/release/vantorelle by default),
# so that two builds can be compared. Needs root (or unprivileged user
# namespaces), ffmpeg, srt-live-transmit, curl, python3 and a Release build
# (see bench/reconnect.sh).
set -eu
seconds=${1:-20}
bench_name=recut-sizes
bench_args=$seconds
. "$(dirname "$0")/gateway_netns.sh"

ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=440 \
  -t 20 -c:v libx264 -preset veryfast -b:v 5M -maxrate 5M -bufsize 2M -g 50 -c:a aac -f mpegts "$work/media.ts"

python3 - "$seconds" "$api" "$work" <<'PY'
import collections, json, os, signal, socket, subprocess, sys, time, urllib.request

seconds, api, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
warmup = 3.0


def post(path, body):
    request = urllib.request.Request(api + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as r:
        r.read()


def site_messages():
    with urllib.request.urlopen(api + "/api/state", timeout=10) as r:
        return json.load(r)["remote_sites"]["site-1"]["ingest_traffic"]["packets_total"]


# The station: slot 1 of vmix-1 listens on 12011; each message it gets goes
# on as one datagram to this socket.
out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:  # beyond rmem_max as root
    out.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)  # SO_RCVBUFFORCE
except OSError:
    out.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
out.bind(("127.0.0.1", 0))
out.settimeout(0.2)
peers = [subprocess.Popen(["srt-live-transmit", "-q", "srt://:12011?mode=listener",
                           "udp://127.0.0.1:%d" % out.getsockname()[1]],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)]
post("/api/stations", {"name": "Studio", "host": "127.0.0.1", "protocol": "Srt"})
post("/api/route", {"station_id": "vmix-1", "slot": 1, "source": {"RemoteSite": {"site_id": "site-1"}}})
peers.append(subprocess.Popen(
    ["sh", "-c", "ffmpeg -nostdin -loglevel error -re -stream_loop -1 -i '%s' -map 0 -c copy -f mpegts - | "
                 "srt-live-transmit -q file://con 'srt://127.0.0.1:5001?mode=caller'" % (work + "/media.ts")],
    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))

try:
    start = time.monotonic()
    sizes = collections.Counter()
    counting = False
    while True:
        now = time.monotonic()
        if not counting and now - start >= warmup:
            counting, sizes, begin, sent_before = True, collections.Counter(), now, site_messages()
        if counting and now - begin >= seconds:
            sent = site_messages() - sent_before
            took = now - begin
            break
        try:
            d = out.recv(2048)
        except socket.timeout:
            continue
        sizes[len(d)] += 1
finally:
    # Each peer's whole group: killing the shell alone would leave its
    # pipeline running on.
    for p in peers:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()

got = sum(sizes.values())
print("over %.1f s: the site sent %d messages (%.0f/s), the station got %d (%.0f/s)"
      % (took, sent, sent / took, got, got / took))
if got:
    print("at the station: %.1f %% full (1316 bytes), %.1f %% single packets (188 bytes)"
          % (100.0 * sizes[1316] / got, 100.0 * sizes[188] / got))
    print("sizes: " + ", ".join("%d: %d" % (size, n) for size, n in sorted(sizes.items(), key=lambda x: -x[1])[:8]))
PY
