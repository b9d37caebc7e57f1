#!/usr/bin/env bash
# Builds the side-by-side benchmark in its own build directory and runs it once: the table and
# the targets on stdout, bench/results/bench.csv and bench/results/throughput.png.
#   bench/run.sh [msgpass_bench options, e.g. --only rtt]
# With --scale first it runs the scale benchmark (msgpass_scale) instead: bench/results/scale.txt,
# scale.csv and scale.png.
#   bench/run.sh --scale [msgpass_scale options, e.g. --counts 100,1000]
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
(cd "$root" && timeout --kill-after=10 900 "$build/bench/msgpass_bench" \
  --csv "$(shown "$results")/bench.csv" --workdir "$build/bench-work" "$@") || status=$?

if [[ -s "$results/bench.csv" ]]; then
  if command -v gnuplot >/dev/null; then
    gnuplot -e "csv='$results/bench.csv'; png='$results/throughput.png'" "$bench/plot.gp" \
      && echo "Chart: $(shown "$results")/throughput.png"
  else
    echo "Chart: not drawn, gnuplot missing (apt-get install gnuplot-nox)"
  fi
fi
echo "run.sh took $(($(date +%s) - began)) s (build $((built - began)) s)"
exit "$status"
