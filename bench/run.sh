#!/usr/bin/env bash
# Builds the side-by-side benchmark in its own build directory and runs it once: the table and
# the targets on stdout, bench/results/bench.csv and bench/results/throughput.png.
#   bench/run.sh [msgpass_bench options, e.g. --only rtt]
# With --scale first it runs the scale benchmark (msgpass_scale) instead: bench/results/scale.txt,
# scale.csv and scale.png.
#   bench/run.sh --scale [msgpass_scale options, e.g. --counts 100,1000]
# Two options of its own, anywhere among the others:
#   --loaded     runs while every processor (nproc) is kept busy by a niced (19) busy loop that
#                this script starts after the build and stops when it ends, however it ends
#                (also on Ctrl-C or a failure; a loop also stops by itself once this script is
#                gone). With --scale too.
#   --rounds N   runs the whole set N times: bench/results/round-K.txt (the table as printed)
#                and round-K.csv for each, then bench/results/summary.md (also printed): every
#                figure and ratio's median and range over the rounds, and the targets met or
#                missed on the medians, with the rounds that missed them. Not with --scale.
#   bench/run.sh --rounds 3 --only file; bench/run.sh --loaded --rounds 3
# BENCH_BUILD_DIR overrides the build directory (default build-bench in the repository root).
set -euo pipefail
began=$(date +%s)
bench="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$bench")"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
results="$bench/results"
program=msgpass_bench
if [[ "${1:-}" == --scale ]]; then
  program=msgpass_scale
  shift
fi
loaded=0
rounds=0  # 0: one run, as without the option
passed=()
while (($#)); do
  case "$1" in
    --loaded) loaded=1 ;;
    --rounds)
      [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || { echo "--rounds wants a count of 1 or more" >&2; exit 2; }
      rounds=$2
      shift
      ;;
    *) passed+=("$1") ;;
  esac
  shift
done
if ((rounds > 0)) && [[ $program == msgpass_scale ]]; then
  echo "--rounds is for the side-by-side benchmark, not --scale" >&2
  exit 2
fi
set -- "${passed[@]}"

# The load: one busy loop a processor, at the lowest priority, each ending once this script is
# gone even if it was killed too hard to stop them.
loads=()
stop_load() {
  ((${#loads[@]})) || return 0
  kill "${loads[@]}" 2>/dev/null || true
  wait "${loads[@]}" 2>/dev/null || true
  loads=()
}
start_load() {
  local count i
  count=$(nproc)
  for ((i = 0; i < count; i++)); do
    # shellcheck disable=SC2016  # the loop's own $1, the pid it watches
    nice -n 19 bash -c 'while kill -0 "$1" 2>/dev/null; do :; done' load $$ \
      </dev/null >/dev/null 2>&1 &
    loads+=($!)
  done
  echo "== load: $count busy loops at nice 19 (one a processor) until run.sh ends"
}
trap stop_load EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# Paths are printed relative to the repository, so saved tables do not carry this machine's.
shown() { echo "${1#"$root"/}"; }

# ZeroMQ and gnuplot serve the benchmark only; without them it still runs, with less.
missing=()
pkg-config --exists libzmq 2>/dev/null || missing+=(libzmq3-dev)
command -v pkg-config >/dev/null || missing+=(pkg-config)
command -v gnuplot >/dev/null || missing+=(gnuplot-nox)
if ((${#missing[@]})); then
  if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
    echo "== installing ${missing[*]}"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" \
      || echo "could not install ${missing[*]}; going on without"
  else
    echo "missing: ${missing[*]} (install with: sudo apt-get install ${missing[*]}); going on without"
  fi
fi

echo "== build ($(shown "$build"))"
mkdir -p "$build"
build="$(cd "$build" && pwd)"  # the program runs from the repository
generator=()
if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
# A fresh look for libzmq each time, so one installed since the last run is found.
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DMSGPASS_BUILD_BENCHMARKS=ON -DMSGPASS_BUILD_TESTS=OFF -U 'ZMQ_*' -U '__pkg_config_checked_ZMQ' \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
grep "msgpass_bench:" "$build/configure.log" || true
cmake --build "$build" --target "$program" -j "$(nproc)" >"$build/build.log" 2>&1 \
  || { cat "$build/build.log"; exit 1; }
built=$(date +%s)
echo "   built in $((built - began)) s"

echo "== run"
mkdir -p "$results"
status=0
if ((loaded)); then start_load; fi
if [[ $program == msgpass_scale ]]; then
  # Every phase has its own deadline; this one only bounds the whole run. The table is kept as
  # printed (paths in it relative to the repository); progress goes to standard error.
  (cd "$root" && timeout --kill-after=10 3600 "$build/bench/msgpass_scale" \
    --csv "$(shown "$results")/scale.csv" "$@") | tee "$results/scale.txt" || status=$?
  if [[ -s "$results/scale.csv" ]] && command -v gnuplot >/dev/null; then
    gnuplot -e "csv='$results/scale.csv'; png='$results/scale.png'" "$bench/scale.gp" \
      && echo "Chart: $(shown "$results")/scale.png"
  fi
  echo "run.sh took $(($(date +%s) - began)) s (build $((built - began)) s)"
  exit "$status"
fi
# Each repeat and each case has its own deadline; this one only bounds the whole run.
# From the repository, with the CSV's path relative to it: the program prints the path given.
bench_once() {
  (cd "$root" && timeout --kill-after=10 900 "$build/bench/msgpass_bench" \
    --csv "$(shown "$results")/$1" --workdir "$build/bench-work" "${passed[@]}")
}
csv=bench.csv
if ((rounds == 0)); then
  bench_once "$csv" || status=$?
else
  # A set's files only: rounds of an earlier, longer set would pass for this one's.
  rm -f "$results"/round-*.txt "$results"/round-*.csv "$results/summary.md"
  summary=(--summary "$(shown "$results")/summary.md")
  kept=0
  for ((k = 1; k <= rounds; k++)); do
    echo "== round $k of $rounds$( ((loaded)) && echo ", loaded")"
    bench_once "round-$k.csv" | tee "$results/round-$k.txt" || status=$?
    if [[ -s "$results/round-$k.csv" ]]; then
      summary+=(--round "$(shown "$results")/round-$k.csv")
      kept=$((kept + 1))
    fi
    csv=round-$k.csv
    if ((status != 0)); then
      echo "round $k failed; the summary holds the rounds before it and what it measured"
      break
    fi
  done
  commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
  if [[ $commit != unknown && -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]]; then
    commit+=" with uncommitted changes"
  fi
  if ((loaded)); then summary+=(--loaded "${#loads[@]}"); fi
  stop_load
  if ((kept)); then
    echo "== summary of $kept round(s)"
    (cd "$root" && "$build/bench/msgpass_bench" "${summary[@]}" --commit "$commit" \
      --passed "${passed[*]}") || status=$?
  fi
fi
stop_load

if [[ -s "$results/$csv" ]]; then
  if command -v gnuplot >/dev/null; then
    gnuplot -e "csv='$results/$csv'; png='$results/throughput.png'" "$bench/plot.gp" \
      && echo "Chart: $(shown "$results")/throughput.png"
  else
    echo "Chart: not drawn, gnuplot missing (apt-get install gnuplot-nox)"
  fi
fi
echo "run.sh took $(($(date +%s) - began)) s (build $((built - began)) s)"
exit "$status"
