#!/bin/sh
# How long an encoder that comes back waits to be on air: the Release
# gateway in a network namespace of its own with one SRT site, an ffmpeg
# encoder pushing into it, killed with SIGKILL and started again at once,
# N times. For each restart, the time until the site's ingest records the
# new connection (its reconnect_count grows), polled every 20 ms.
#
#   bench/reconnect.sh [N]        N restarts, 20 by default
#
# Needs root (or unprivileged user namespaces), ffmpeg, curl, python3 and a
# Release build:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORELLE_TESTS=OFF
#   cmake --build build/release --target vantorelle
set -eu
cycles=${1:-20}
bench_name=reconnect
bench_args=$cycles
. "$(dirname "$0")/gateway_netns.sh"

# The rest in Python: millisecond clocks and JSON.
python3 - "$cycles" "$api" <<'PY' &
import json, os, signal, statistics, subprocess, sys, time, urllib.request
cycles, api = int(sys.argv[1]), sys.argv[2]
def reconnects():
    try:
        with urllib.request.urlopen(api + "/api/state", timeout=2) as r:
            return json.load(r)["remote_sites"]["site-1"]["ingest_diagnostics"]["reconnect_count"]
    except Exception:
        return -1
def encoder():
    return subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "quiet", "-re", "-f", "lavfi", "-i",
        "testsrc=size=640x360:rate=25", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
        "-g", "25", "-f", "mpegts", "srt://127.0.0.1:5001?pkt_size=1316"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
# Like an encoder in the field, ffmpeg calls again at once when it is
# refused (the ingest takes over from a link only once that has been quiet
# for a while); the time runs from the kill's restart, not from the last call.
calls = 0
def wait_for(count, limit=30.0):
    global enc, calls
    start = time.monotonic()
    while time.monotonic() - start < limit:
        if reconnects() >= count:
            return time.monotonic() - start
        if enc.poll() is not None:
            calls += 1
            enc = encoder()
        time.sleep(0.02)
    return None
enc = encoder()
if wait_for(1) is None:
    sys.exit("the first connection was never recorded")
time.sleep(2)  # on air for a while before the first kill
times, missed = [], 0
for n in range(cycles):
    before = reconnects()
    calls_before = calls
    enc.kill(); enc.wait()
    enc = encoder()
    took = wait_for(before + 1)
    if took is None:
        missed += 1
        print(f"restart {n + 1}: not recorded within 30 s", flush=True)
    else:
        times.append(took)
        print(f"restart {n + 1}: {took * 1000:.0f} ms ({calls - calls_before} calls refused first)", flush=True)
    time.sleep(2)  # on air again before the next kill
enc.kill(); enc.wait()
if times:
    print(f"restarts: {len(times)} recorded, {missed} missed, {calls} calls refused; "
          f"median {statistics.median(times) * 1000:.0f} ms, max {max(times) * 1000:.0f} ms")
sys.exit(1 if missed else 0)
PY
wait $!
