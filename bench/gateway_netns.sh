# Sourced by the bench scripts that drive the Release gateway on its fixed
# ports: re-runs the calling script in a network namespace of its own (only
# loopback there), then starts the gateway inside it with a fresh data folder
# ($work) and one SRT site, "Bench" (site-1, port 5001), and sets $api.
# The gateway and the folder go when the script ends.
#
# The caller sets before sourcing: bench_name (names the work folder) and
# bench_args (its own arguments, passed on to the re-run).
PATH=$PATH:/usr/sbin:/sbin
here=$(cd "$(dirname "$0")/.." && pwd)
binary=${VANTORELLE_BINARY:-$here/build/release/vantorelle}
[ -x "$binary" ] || { echo "no gateway at $binary: build it first (see bench/reconnect.sh)" >&2; exit 2; }

if [ "${VANTORELLE_BENCH_INSIDE:-0}" != 1 ]; then
  # shellcheck disable=SC2086
  if [ "$(id -u)" -eq 0 ]; then
    exec env VANTORELLE_BENCH_INSIDE=1 unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$0" $bench_args
  fi
  # shellcheck disable=SC2086
  exec env VANTORELLE_BENCH_INSIDE=1 unshare --map-root-user --net -- sh -c 'ip link set lo up && exec "$@"' sh "$0" $bench_args
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vantorelle-$bench_name-XXXXXX")
gateway=
cleanup() {
  [ -z "$gateway" ] || { kill -TERM "$gateway" 2>/dev/null; wait "$gateway" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

ProgramData=$work "$binary" >/dev/null 2>&1 &
gateway=$!
api=http://127.0.0.1:8080
i=0
until curl -fs "$api/api/version" >/dev/null; do
  i=$((i + 1)); [ "$i" -lt 300 ] || { echo "the gateway did not come up" >&2; exit 1; }
  sleep 0.1
done
curl -fs -X POST -H 'Content-Type: application/json' -d '{"name":"Bench"}' "$api/api/sites" >/dev/null
