#!/usr/bin/env bash
# Builds the benchmarks (the benchmarks preset: Release, in build-bench) and runs them against the
# plain fwrite/fread baseline. Every workload is generated into a scratch directory and removed
# afterwards.
#
#   scripts/bench.sh            full run: three workloads, repeated, medians reported
#   scripts/bench.sh --smoke    tiny workloads, one quick pass (for CI: builds and runs in seconds);
#                               also bench/python_read.py --smoke where the Python module is built
#
# Further arguments go to the benchmark program (e.g. --benchmark_filter=W1,
# --workloads=W1,W3, --benchmark_out=results.json --benchmark_out_format=json).
#
# CAF_BENCH_BUILD_DIR=DIR uses an existing build directory instead of build-bench: only the
# benchmark target is switched on there, its other settings (build type, tests) are kept, so CI
# can smoke-run the benchmarks from the build it has just made without compiling the library
# again.
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
args=()
for arg in "$@"; do
  if [ "$arg" = "--smoke" ]; then smoke=1; else args+=("$arg"); fi
done

bash scripts/deps.sh
if [ -n "${CAF_BENCH_BUILD_DIR:-}" ]; then
  build=$CAF_BENCH_BUILD_DIR
  cmake -S . -B "$build" -DCAF_BUILD_BENCHMARKS=ON >/dev/null
else
  build=build-bench
  cmake --preset benchmarks -B "$build" >/dev/null
fi
targets=(caf_bench read_positions)
# The Python module too, where the configuration makes it (pybind11 and numpy found), so that
# the smoke run below can time it.
if [ -d "$build/python/CMakeFiles/tolmcaf.dir" ]; then targets+=(tolmcaf); fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

if [ "$smoke" = 1 ]; then
  "$build/bench/caf_bench" --smoke --benchmark_min_time=0.01 "${args[@]}"
  # The Python read against the C++ read, where the build made the Python module.
  if compgen -G "$build/python/tolmcaf*.so" >/dev/null; then
    PYTHONPATH="$build/python" /usr/bin/python3 bench/python_read.py --smoke \
      --reader "$build/bench/read_positions"
  fi
  exit 0
fi
# Library and baseline runs are interleaved at random, so that neither side always runs on a
# machine the other has just warmed or loaded; each figure is the median of its repetitions.
exec "$build/bench/caf_bench" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.5 "${args[@]}"
