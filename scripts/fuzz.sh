#!/bin/sh
# Builds the libFuzzer targets with clang++-14 (the fuzzers preset, in build-fuzz) and runs each
# one for a fixed time budget, one process on one core at a time. Fails (exit 1) as soon as a
# target reports a crash, leak, timeout, out-of-memory or sanitizer error; the input that caused
# it is left in build-fuzz/fuzz/artifacts/.
#
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#   SECONDS_PER_TARGET defaults to 30; TARGET is chunks, rocache, utils or rwcache (all four
#   when none is given). Working corpora persist in build-fuzz/fuzz/corpus/<target>.
set -eu

budget=${1:-30}
[ $# -gt 0 ] && shift
targets=${*:-chunks rocache utils rwcache}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz

if ! command -v clang++-14 >/dev/null 2>&1; then
    echo "fuzz.sh: clang++-14 is needed for libFuzzer" >&2
    exit 2
fi

(cd "$root" && cmake --preset fuzzers -B "$build" >/dev/null)
build_targets=caf_fuzz_seeds
for target in $targets; do
    build_targets="$build_targets caf_fuzz_$target"
done
# shellcheck disable=SC2086 # one word per target
cmake --build "$build" -j2 --target $build_targets

# The bodies write each input to a scratch file and the read-write target saves (with fsync)
# beside it; on a memory file system that costs nothing, on a disk about a third of the run.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
    export TMPDIR=/dev/shm
fi

artifacts=$build/fuzz/artifacts
mkdir -p "$artifacts"
status=0
for target in $targets; do
    corpus=$build/fuzz/corpus/$target
    mkdir -p "$corpus" "$root/fuzz/corpus" "$root/tests/data"
    echo "fuzz.sh: $target for ${budget}s"
    # New inputs go to the working corpus; the seeds written by the library, the committed
    # corpus and the regression files are read as well. Inputs are a few kilobytes: a single
    # allocation of 256 MiB or a 10 s run is a fault.
    if ! "$build/fuzz/caf_fuzz_$target" "$corpus" "$build/fuzz/seeds" "$root/fuzz/corpus" \
        "$root/tests/data" -dict="$root/fuzz/caf.dict" \
        -max_total_time="$budget" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
        -malloc_limit_mb=256 -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
        2>"$build/fuzz/$target.log"; then
        echo "fuzz.sh: $target FAILED; see $build/fuzz/$target.log and $artifacts" >&2
        tail -n 40 "$build/fuzz/$target.log" >&2
        status=1
    else
        grep -E '^stat::number_of_executed_units' "$build/fuzz/$target.log" |
            sed "s/^/fuzz.sh: $target /"
    fi
done
exit $status
