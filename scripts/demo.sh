#!/usr/bin/env bash
# Builds the library (the default preset; CAF_BUILD_DIR=DIR builds in DIR instead of build) and
# runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${CAF_BUILD_DIR:-build}
cmake --preset default -B "$build"
cmake --build "$build" -j"$(nproc)" --target demo
"$build"/examples/demo "${1:-$build/demo.caf}"
