#!/bin/sh
# CTest launcher for tests that bind fixed ports, join loopback multicast
# groups or start the real gateway (the *_net_test.cpp files).
#
#   run_isolated.sh PROGRAM [ARG...]
#   run_isolated.sh --check     exits 0 where namespaces work here
#
# Runs PROGRAM in a network namespace of its own, with only the loopback
# interface, brought up. Each test then has its own ports 8080, 9000, ... and
# its own multicast groups on 127.0.0.1, so such tests run in parallel and
# never meet a gateway someone is running on the same machine.
#
# As root, a plain `unshare --net` does it. Otherwise an unprivileged user
# namespace provides the right to bring loopback up, and a second one maps the
# caller back to their own uid and gid before PROGRAM starts, so the test runs
# with the same identity (and no capabilities) as outside.
#
# Where neither works (a container without CAP_SYS_ADMIN, user namespaces
# switched off), PROGRAM runs in the machine's own network namespace, one at a
# time across every build on the machine (an flock on a file in /tmp); tests
# then wait for one another just as CTest's RESOURCE_LOCK makes them wait.
# CMake normally sees that at configure time and does not use this launcher
# at all; the run-time check covers a tree configured elsewhere or as another
# user. VANTORELLE_NO_NETNS=1 forces that fallback.
set -eu
# ip(8) lives in sbin, which a user's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin

if [ "$#" -eq 0 ]; then
  echo "usage: $0 PROGRAM [ARG...]" >&2
  exit 2
fi

lo_up='ip link set lo up 2>/dev/null || { echo "run_isolated.sh: cannot bring loopback up (is iproute2 installed?)" >&2; exit 125; }'

if [ "$1" = --check ]; then
  [ "${VANTORELLE_NO_NETNS:-0}" != 1 ] || exit 1
  # The same path as a test takes, all the way to loopback being up.
  VANTORELLE_NETNS_CHECK=1 exec "$0" sh -c 'ip -o link show lo | grep -q "[<,]UP[,>]"'
fi

if [ "${VANTORELLE_NO_NETNS:-0}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    exec unshare --net -- sh -c "$lo_up"'; exec "$@"' run_isolated "$@"
  fi
  if unshare --map-root-user --net true 2>/dev/null; then
    uid=$(id -u)
    gid=$(id -g)
    exec unshare --map-root-user --net -- sh -c "$lo_up"'; uid=$1 gid=$2; shift 2
      exec unshare --map-user="$uid" --map-group="$gid" -- "$@"' run_isolated "$uid" "$gid" "$@"
  fi
fi

# No namespace: one such test at a time on this machine.
[ "${VANTORELLE_NETNS_CHECK:-0}" != 1 ] || exit 1
lock=${TMPDIR:-/tmp}/vantorelle-fixed-ports.lock
if command -v flock >/dev/null 2>&1; then
  exec flock "$lock" "$@"
fi
exec "$@"
