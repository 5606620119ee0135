#!/bin/sh
# The whole-path relay benchmark, gateway beside srt-live-transmit (see the
# top of bench/path_bench.cpp). Builds the Release gateway and the bench into
# build/bench, then runs the bench in a network namespace of its own with
# only loopback up: the gateway listens on the fixed port 8080, and nothing
# the bench sends can leave the machine.
#
#   bench/path_bench.sh [path_bench options]
#   e.g. bench/path_bench.sh --feeds 8,32,64 --pin
#
# Needs root (or unprivileged user namespaces), srt-live-transmit (srt-tools),
# ip (iproute2) and what scripts/setup.sh installs for the build.
# PATH_BENCH_JOBS sets the build's parallel jobs (default 3);
# PATH_BENCH_NO_BUILD=1 skips the build.
set -eu
PATH=$PATH:/usr/sbin:/sbin
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench

if [ "${PATH_BENCH_INSIDE:-0}" != 1 ]; then
  if [ "${PATH_BENCH_NO_BUILD:-0}" != 1 ]; then
    export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORELLE_TESTS=OFF \
      -DVANTORELLE_BENCH=ON >/dev/null
    cmake --build "$build" -j "${PATH_BENCH_JOBS:-3}" --target vantorelle path_bench
  fi
  command -v srt-live-transmit >/dev/null || { echo "srt-live-transmit is missing (apt-get install srt-tools)" >&2; exit 2; }
  if [ "$(id -u)" -eq 0 ]; then
    exec env PATH_BENCH_INSIDE=1 unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$0" "$@"
  fi
  exec env PATH_BENCH_INSIDE=1 unshare --map-root-user --net -- sh -c 'ip link set lo up && exec "$@"' sh "$0" "$@"
fi

# Inside the namespace: only loopback exists.
exec "$build/bench/path_bench" --gateway "${VANTORELLE_BINARY:-$build/vantorelle}" "$@"
