#!/bin/sh
# Whether an operator is still served while clients flood the gateway: the
# Release gateway in a network namespace of its own, floods from many
# loopback addresses (a websocket hoarder, stalled uploads, readers that never
# read, then all three at once; and clients that never finish their request's
# header), and an operator at another address asking for the state, posting a
# change and opening a dashboard every 250 ms. See bench/floods.py for what
# each flood does and what is printed.
#
#   bench/floods.sh [SECONDS] [FLOODS]   SECONDS per flood (20), FLOODS a
#                                        comma-separated choice of
#                                        websockets,handful,uploads,readers,all,halfopen
#
# Needs root (or unprivileged user namespaces), curl, python3 and a Release
# build:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORELLE_TESTS=OFF
#   cmake --build build/release --target vantorelle
set -eu
seconds=${1:-20}
which=${2:-websockets,handful,uploads,readers,all,halfopen}
bench_name=floods
bench_args="$seconds $which"
. "$(dirname "$0")/gateway_netns.sh"

# The flood holds thousands of sockets.
ulimit -n "$(ulimit -Hn)"
python3 "$here/bench/floods.py" "$gateway" "$seconds" "$which"
