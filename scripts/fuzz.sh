#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UBSan) in build/fuzz
# and runs each from its committed seed corpus for a short fixed time.
#
#   scripts/fuzz.sh                 every target, 20 s each (what test.sh runs)
#   scripts/fuzz.sh --long          every target, 10 min each
#   scripts/fuzz.sh --time N [T..]  N seconds each, only the targets named
#
# New inputs found go to build/fuzz/corpus/<target>/ (the committed seeds are
# only read), crashes to build/fuzz/findings/<target>/. Exits non-zero when
# any target fails; the crashing input is named in its output.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
seconds=20
targets=()
while (($#)); do
  case "$1" in
    --long) seconds=600 ;;
    --time) seconds=$2; shift ;;
    -*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
if ((${#targets[@]} == 0)); then
  targets=(json_reader request_bodies config_file content_type)
fi

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DVANTORELLE_FUZZ=ON -DVANTORELLE_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Each target runs on one processor; as many run at once as there are
# processors, each writing its own log.
run_target() {
  local target=$1 rc=0
  "$build/fuzz/fuzz_$target" "$build/corpus/$target" "$root/fuzz/corpus/$target" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=8192 \
    -artifact_prefix="$build/findings/$target/" -print_final_stats=1 >"$build/$target.log" 2>&1 || rc=$?
  echo "$rc" >"$build/$target.status"
}
parallel=$(nproc)
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target" "$build/findings/$target"
  rm -f "$build/$target.status"
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  echo "fuzz: $target for ${seconds}s"
  run_target "$target" &
done
wait
status=0
for target in "${targets[@]}"; do
  if [[ $(cat "$build/$target.status" 2>/dev/null) != 0 ]]; then
    status=1
    echo "fuzz: $target FAILED; its output follows (also in $build/$target.log)" >&2
    tail -n 60 "$build/$target.log" >&2
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$build/$target.log" | sed "s/^/fuzz: $target /"
  fi
done
exit $status
