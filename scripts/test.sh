#!/usr/bin/env bash
# Installs what is missing, builds every configuration the project offers and
# runs the tests:
#   build/lock-check  Clang's thread-safety analysis of every source file
#                  (the lock rules), and the tests that it refuses misuse
#   build/test     Debug, AddressSanitizer + UBSan: every test
#   build/tsan     ThreadSanitizer: the tests labelled `concurrency`
#   build/fuzz     libFuzzer targets of the parsers (scripts/fuzz.sh)
# (The Release build is scripts/run.sh's: it compiles the same sources with
# the same -Werror, and CI on a small machine has no time for a fourth
# compile of the whole program.)
# Tests of *_net_test.cpp files each run in a network namespace of their own
# where the machine allows it (tests/run_isolated.sh), so all run in parallel.
# Ends with a summary of each step; exits non-zero when any step failed.
#
# Arguments go to the ASan run's ctest (e.g. -R Ingest). Environment:
#   VANTORELLE_JOBS   parallel builds and tests (default: nproc)
#   VANTORELLE_TSAN=0 skip the ThreadSanitizer build and run
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${VANTORELLE_JOBS:-$(nproc)}
started=$SECONDS
# The compiler cache may serve builds of other checkouts of the project.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true

steps=()
failed_tests=()
failed=0
# step NAME COMMAND...: runs COMMAND, records its outcome and duration.
step() {
  local name=$1 t0=$SECONDS rc
  shift
  echo "==> $name"
  "$@"
  rc=$?
  local took=$((SECONDS - t0))
  if ((rc == 0)); then
    steps+=("$(printf '  %-44s ok      %4d s' "$name" "$took")")
  else
    steps+=("$(printf '  %-44s FAILED  %4d s  (exit %d)' "$name" "$took" "$rc")")
    failed=1
  fi
  return "$rc"
}

summary() {
  echo
  echo "==> Summary ($((SECONDS - started)) s in all, $jobs jobs)"
  printf '%s\n' "${steps[@]}"
  if ((${#failed_tests[@]})); then
    echo "  Tests that failed:"
    printf '%s\n' "${failed_tests[@]}"
  fi
  if ((failed)); then
    echo "FAILED"
  else
    echo "All passed"
  fi
}
trap summary EXIT

# build BUILD_DIR TARGETS CMAKE_ARGS...: configures BUILD_DIR and builds
# TARGETS in it (a space-separated list; "all" for everything).
build() {
  local dir=$1 targets=$2
  shift 2
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null &&
    cmake --build "$dir" -j "$jobs" --target $targets
}

# ctest_run BUILD_DIR CTEST_ARGS..., ctest run through ${ctest_prefix[@]}.
# The names of the tests that failed go to the summary.
ctest_prefix=()
ctest_run() {
  local dir=$1 rc
  shift
  rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
  # One test more than processors: many tests spend part of their time
  # waiting on a peer or a timer, and the processors would idle meanwhile.
  (cd "$dir" && "${ctest_prefix[@]}" ctest --output-on-failure -j "$((jobs + 1))" "$@")
  rc=$?
  if [[ -s $dir/Testing/Temporary/LastTestsFailed.log ]]; then
    while IFS= read -r line; do
      failed_tests+=("    $(basename "$dir"): ${line#*:}")
    done <"$dir/Testing/Temporary/LastTestsFailed.log"
  fi
  return "$rc"
}

step "install what is missing" "$root/scripts/setup.sh" || exit 1

# The lock rules, checked by Clang's thread-safety analysis: each source file
# is analysed, not compiled (tests/lock_rules/CMakeLists.txt), so this costs
# a parse of each, and little with a warm compiler cache. Then the check is
# shown to refuse a misuse of each kind, so that it cannot go quiet.
lock_check="$root/build/lock-check"
if step "lock rules: Clang thread-safety analysis" build "$lock_check" lock_check \
    -DCMAKE_CXX_COMPILER=clang++ -DVANTORELLE_LOCK_CHECK=ON -DVANTORELLE_TESTS=OFF; then
  step "lock rules: each misuse is refused" ctest_run "$lock_check" -L lock_rules
fi

# The sanitizer trees keep line tables only (-g1): a sanitizer's report
# needs no more to name every frame's function, file and line, and full
# debug information costs a fifth of their compile time and most of their
# link time.
sanitizer_debug=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1)

# ASan + UBSan: every test.
asan="$root/build/test"
if step "ASan+UBSan: build" build "$asan" all "${sanitizer_debug[@]}" -DVANTORELLE_SANITIZE=ON; then
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    step "ASan+UBSan: every test" ctest_run "$asan" "$@"
fi

# ThreadSanitizer: the concurrency-heavy tests. TSan maps its shadow memory
# at fixed addresses; on kernels with more address randomisation than it
# allows (vm.mmap_rnd_bits above 28 on x86-64) it needs randomisation off.
if [[ ${VANTORELLE_TSAN:-1} != 0 ]]; then
  tsan="$root/build/tsan"
  if [[ $(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28) -gt 28 ]]; then
    ctest_prefix=(setarch "$(uname -m)" -R)
  fi
  # The C library calls made by libraries built without TSan (libsrt,
  # libstdc++, OpenSSL) are not checked (ignore_noninstrumented_modules):
  # libsrt's own races were reported there and suppressed, but every report,
  # suppressed or not, is first symbolized against the test executable's
  # debug information, and on a busy machine that held every thread start of
  # the process for 17 s and more (a refusal posted to an ingest waited
  # behind its pump thread's start). Every access of our own code is checked
  # as before and the libraries' locks still order it; a race between our
  # code and such a library's copy of our memory is no longer seen.
  if step "TSan: build" build "$tsan" "vantorelle concurrency_tests" "${sanitizer_debug[@]}" -DVANTORELLE_TSAN=ON; then
    TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=4:ignore_noninstrumented_modules=1:suppressions=$root/tests/tsan.supp} \
      step "TSan: concurrency tests" ctest_run "$tsan" -L concurrency
    ctest_prefix=()
  fi
fi

# The dashboard: unit tests, then Chromium against the gateway just built.
# Each browser test file starts its own gateway on the fixed ports, so each
# runs in a network namespace of its own where the system allows one.
browser_file() {
  export VANTORELLE_BINARY VANTORELLE_SCREENSHOTS
  if unshare -n true 2>/dev/null; then
    unshare -n sh -c 'ip link set lo up && exec "$@"' sh node --test "$1"
  else
    echo "test: no network namespace available; running $1 on this host's loopback"
    node --test "$1"
  fi
}
browser_tests() {
  local rc=0 file
  for file in tests/browser/*.test.mjs; do
    if ! browser_file "$file"; then
      failed_tests+=("    browser: $file")
      rc=1
    fi
  done
  return "$rc"
}
dashboard_unit_tests() { (cd "$root/web" && npm test --silent); }
dashboard_browser_tests() {
  local rc
  pushd "$root/web" >/dev/null || return 1
  VANTORELLE_BINARY="$asan/vantorelle" VANTORELLE_SCREENSHOTS="$screenshots" browser_tests
  rc=$?
  popd >/dev/null || true
  return "$rc"
}
if [[ -x $asan/vantorelle ]]; then
  screenshots="$asan/screenshots"
  mkdir -p "$screenshots"
  step "dashboard: unit tests" dashboard_unit_tests
  step "dashboard: browser tests" dashboard_browser_tests
  echo "test: dashboard screenshots in $screenshots"
fi

# libFuzzer targets, each for a short fixed time (clang only).
if command -v clang++ >/dev/null; then
  step "fuzzers: a short run of each" "$root/scripts/fuzz.sh"
fi

exit "$failed"
