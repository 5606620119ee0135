#!/usr/bin/env bash
# Installs what is missing, builds the gateway (Release) and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORELLE_TESTS=OFF >/dev/null
cmake --build "$build" --target vantorelle
exec "$build/vantorelle" "$@"
