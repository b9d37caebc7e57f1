#!/usr/bin/env bash
# Builds the fuzz targets (clang, AddressSanitizer with UBSan) and runs every one of them for
# SECONDS (default 600) at the same time. Each target's corpus grows in a work folder outside the
# repository, seeded from fuzz/corpus/<target>/; findings land beside it. Exits non-zero when any
# target finds something.
#   MSGPASS_FUZZ_DIR   work folder (default ~/.cache/msgpass-fuzz)
#   MSGPASS_FUZZ_BUILD build folder (default build-fuzz in the repository)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
work="${MSGPASS_FUZZ_DIR:-$HOME/.cache/msgpass-fuzz}"
build="${MSGPASS_FUZZ_BUILD:-build-fuzz}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DMSGPASS_WERROR=ON -DMSGPASS_BUILD_FUZZERS=ON -DMSGPASS_SANITIZER=address \
  -DMSGPASS_BUILD_TESTS=OFF >/dev/null
cmake --build "$build"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1 abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1 halt_on_error=1}"

targets=()
for exe in "$build"/fuzz/fuzz_*; do
  [[ -x "$exe" ]] && targets+=("${exe##*/fuzz_}")
done
[[ ${#targets[@]} -gt 0 ]] || { echo "no fuzz targets built" >&2; exit 1; }

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/findings"
  [[ -d "fuzz/corpus/$t" ]] && cp -n "fuzz/corpus/$t"/* "$work/$t/corpus/" 2>/dev/null || true
  echo "== fuzz $t for ${seconds}s (log: $work/$t/log)"
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$work/$t/findings/" "$work/$t/corpus" >"$work/$t/log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  if wait "${pids[$i]}"; then
    echo "$t: no finding; $(grep -m1 '^stat::number_of_executed_units' "$work/$t/log" | awk '{print $2}') runs," \
      "corpus $(find "$work/$t/corpus" -type f | wc -l) inputs"
  else
    failed=1
    echo "$t: FINDING; the log's end:"
    tail -n 40 "$work/$t/log"
    ls "$work/$t/findings"
  fi
done
exit "$failed"
