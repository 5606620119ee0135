#!/bin/sh
# How long the slate goes silent when its picture changes: the Release
# gateway in a network namespace of its own with one SRT site and nothing
# routed back to it, a receiver on the slate group and an srt-live-transmit
# receiver of the site's return feed (which carries the slate). First CHANGES
# windows of PERIOD seconds go by without a change, for comparison; then
# CHANGES picture changes, one every PERIOD seconds, taking turns between an
# upload (a 1920x1080 PNG of another colour each time) and a reset to the
# built-in picture. Prints, per window, the load average and the longest time
# either receiver got nothing (for a change: from the request until PERIOD
# seconds later, and when that silence began, from the request), as the
# kernel stamped the datagrams (so a held-up reader makes no gap of its own).
#
#   bench/slate_switch.sh [CHANGES] [PERIOD]     6 and 10 by default
#
# Needs root (or unprivileged user namespaces), srt-live-transmit, ffmpeg,
# curl, python3 and a Release build (see bench/reconnect.sh).
set -eu
changes=${1:-6}
period=${2:-10}
bench_name=slate-switch
bench_args="$changes $period"
. "$(dirname "$0")/gateway_netns.sh"

python3 - "$changes" "$period" "$api" "$work" <<'PY'
import os, socket, struct, subprocess, sys, time, urllib.request
changes, period, api, work = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4]
SO_TIMESTAMPNS = 35

def stamped(sock):
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    sock.setblocking(False)
    return sock

group = stamped(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
group.bind(("239.192.254.1", 19999))
group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton("239.192.254.1") + socket.inet_aton("127.0.0.1"))
feed = stamped(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
feed.bind(("127.0.0.1", 0))
receiver = subprocess.Popen(["srt-live-transmit", "-q", "-loglevel:fatal",
    "srt://127.0.0.1:5000?streamid=return_site_1", "udp://127.0.0.1:%d" % feed.getsockname()[1]],
    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
times = {group: [], feed: []}

def drain():
    for s, got in times.items():
        while True:
            try:
                _, ancillary, _, _ = s.recvmsg(2048, 64)
            except BlockingIOError:
                break
            for level, kind, data in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", data[:16])
                    got.append(sec + nsec / 1e9)

def run_for(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        drain()
        time.sleep(0.01)

def longest_gap(got, since, until):
    """The longest silence and when it began, from `since`."""
    inside = [t for t in got if since <= t <= until]
    before = [t for t in got if t < since]
    points = before[-1:] + inside
    if not inside:
        start = before[-1] if before else since
        return until - start, start - since
    gap, start = max(((b - a, a) for a, b in zip(points, points[1:])), default=(0.0, since))
    return gap, start - since

def request(method, body=None):
    r = urllib.request.Request(api + "/api/slate-image", data=body, method=method,
                               headers={"Content-Type": "application/octet-stream"})
    with urllib.request.urlopen(r, timeout=30) as answer:
        return answer.status

# The return feed carries the slate 5 s after it connected.
deadline = time.monotonic() + 60
while time.monotonic() < deadline and not (times[group] and times[feed]):
    run_for(0.5)
if not (times[group] and times[feed]):
    sys.exit("no slate reached the receivers")
run_for(2)
colours = ["red", "green", "blue", "yellow", "white", "purple"]
worst = [0.0, 0.0]
# As many windows as changes come first without one: what the machine's
# load alone does to the slate.
for n in range(2 * changes):
    if n < changes:
        load = os.getloadavg()[0]
        since = time.time()
        run_for(period)
        gaps = [longest_gap(times[s], since, since + period) for s in (group, feed)]
        print("no change: load %.1f, longest gap: slate group %.3f s, return feed %.3f s"
              % (load, gaps[0][0], gaps[1][0]), flush=True)
        continue
    n -= changes
    if n % 2 == 0:
        picture = os.path.join(work, "picture.png")
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "color=c=%s:s=1920x1080" % colours[n // 2 % len(colours)], "-frames:v", "1", picture],
                       check=True)
        what, method, body = "upload", "POST", open(picture, "rb").read()
    else:
        what, method, body = "reset", "DELETE", None
    load = os.getloadavg()[0]
    asked = time.time()
    status = request(method, body)
    run_for(period)
    gaps = [longest_gap(times[s], asked, asked + period) for s in (group, feed)]
    worst = [max(w, g[0]) for w, g in zip(worst, gaps)]
    print("change %d (%s, %d): load %.1f, longest gap: slate group %.3f s (from %+.2f s), return feed %.3f s (from %+.2f s)"
          % (n + 1, what, status, load, gaps[0][0], gaps[0][1], gaps[1][0], gaps[1][1]), flush=True)
print("worst: slate group %.3f s, return feed %.3f s" % tuple(worst))
receiver.terminate()
PY
