#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UBSan,
# and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build/test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTORELLE_SANITIZE=ON >/dev/null
cmake --build "$build"
# The gateway as run.sh builds it must compile too (optimised builds warn
# differently).
release="$root/build/release"
cmake -S "$root" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORELLE_TESTS=OFF >/dev/null
cmake --build "$release" --target vantorelle

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)" "$@") || status=1
if command -v clang++ >/dev/null 2>&1; then "$root/scripts/fuzz.sh" || status=1; fi

# The dashboard: unit tests, then Chromium against the gateway just built. The
# browser tests bind the gateway's fixed ports, so they run in a network
# namespace of their own where the system allows one.
cd "$root/web"
npm test --silent || status=1
screenshots="$build/screenshots"
mkdir -p "$screenshots"
export VANTORELLE_BINARY="$build/vantorelle" VANTORELLE_SCREENSHOTS="$screenshots"
browser_tests=(node --test tests/browser/dashboard.test.mjs)
if unshare -n true 2>/dev/null; then
  unshare -n sh -c 'ip link set lo up && exec "$@"' sh "${browser_tests[@]}" || status=1
else
  echo "test: no network namespace available; running the browser tests on this host's loopback"
  "${browser_tests[@]}" || status=1
fi
echo "test: dashboard screenshots in $screenshots"
exit $status
