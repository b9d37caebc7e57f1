#!/usr/bin/env bash
# Builds the fuzz targets (clang, AddressSanitizer with UBSan) and runs every one of them for
# SECONDS (default 600) at the same time. Each target's corpus grows in a work folder outside the
# repository, seeded from fuzz/corpus/<target>/; findings land beside it. Exits non-zero when any
# target finds something. The framing target runs a second time secured, as framing_secured: its
# Comm and connections shake hands with keys that testsupport/make-keys.sh makes in a temporary
# folder, and the inputs go inside TLS. It runs a third time as framing_acknowledged: its Comm
# acknowledges, and each input follows a sender's hello, so it is read as numbered units.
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

# The secured run needs a build with TLS, whose secure layer is compiled with MSGPASS_HAS_TLS.
keys=""
trap 'if [[ -n "$keys" ]]; then rm -rf "$keys"; fi' EXIT
if [[ -x "$build/fuzz/fuzz_framing" ]]; then
  if grep -q 'MSGPASS_HAS_TLS=1' "$build/build.ninja"; then
    keys="$(mktemp -d)"
    sh testsupport/make-keys.sh "$keys" || { echo "openssl could not make the keys" >&2; exit 1; }
    targets+=(framing_secured)
  else
    echo "== no framing_secured: this build has no TLS (OpenSSL 3 was not found)"
  fi
fi

[[ -x "$build/fuzz/fuzz_framing" ]] && targets+=(framing_acknowledged)

pids=()
for t in "${targets[@]}"; do
  # A secured or acknowledged run's program and seeds are its plain target's.
  base="${t%_secured}"
  base="${base%_acknowledged}"
  secured=()
  [[ "$t" == *_secured ]] && secured=(MSGPASS_FUZZ_SECURED=1 MSGPASS_FUZZ_KEYS="$keys")
  [[ "$t" == *_acknowledged ]] && secured=(MSGPASS_FUZZ_ACKNOWLEDGED=1)
  mkdir -p "$work/$t/corpus" "$work/$t/findings"
  [[ -d "fuzz/corpus/$base" ]] && cp -n "fuzz/corpus/$base"/* "$work/$t/corpus/" 2>/dev/null || true
  echo "== fuzz $t for ${seconds}s (log: $work/$t/log)"
  env "${secured[@]}" "$build/fuzz/fuzz_$base" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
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
