#!/bin/sh
# Two receivers of one site's return feed at once: the Release gateway in a
# network namespace of its own with one SRT site and nothing routed back to
# it, so its return feed carries the slate; two srt-live-transmit receivers
# call for that site's return feed (as two decoders at the site would) and
# run side by side for SECONDS. Prints, per receiver, the bytes it got in
# each ten-second window, then the return feed's events and how many log
# lines speak of a replaced feed.
#
#   bench/return_pair.sh [SECONDS]     60 by default
#
# Needs root (or unprivileged user namespaces), srt-live-transmit, curl,
# python3 and a Release build (see bench/reconnect.sh).
set -eu
seconds=${1:-60}
bench_name=return-pair
bench_args=$seconds
. "$(dirname "$0")/gateway_netns.sh"

python3 - "$seconds" "$api" "$work" <<'PY'
import json, os, socket, subprocess, sys, time, urllib.request
seconds, api, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
outs, receivers = [], []
for _ in range(2):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.setblocking(False)
    outs.append(s)
    receivers.append(subprocess.Popen(["srt-live-transmit", "-q", "-loglevel:fatal",
        "srt://127.0.0.1:5000?streamid=return_site_1", "udp://127.0.0.1:%d" % s.getsockname()[1]],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
windows = [[0] * (seconds // 10) for _ in outs]
start = time.monotonic()
while (now := time.monotonic() - start) < seconds:
    w = min(int(now // 10), len(windows[0]) - 1)
    for i, s in enumerate(outs):
        while True:
            try:
                windows[i][w] += len(s.recv(2048))
            except BlockingIOError:
                break
    time.sleep(0.005)
for i, r in enumerate(receivers):
    print("receiver %d (%s): bytes per 10 s: %s" % (i + 1, "running" if r.poll() is None else "ended",
          " ".join(str(b) for b in windows[i])))
    r.terminate()
with urllib.request.urlopen(api + "/api/events", timeout=5) as r:
    events = [e["message"] for e in json.load(r) if "Return feed" in e["message"]]
print("return feed events:", events)
log = open(os.path.join(work, "TALQ", "Vantorelle", "vantorelle.log")).read()
print("log lines about a replaced feed:", sum("replaces" in l for l in log.splitlines()))
PY
