#!/usr/bin/env bash
# Builds the library, tools, examples and tests warning-free and runs every test.
#
#   scripts/test.sh [PRESET] [CMAKE-ARGS...]
#
# PRESET is a configure preset of CMakePresets.json: default (in build) unless given, sanitizers
# (in build-asan) for the run under AddressSanitizer and UndefinedBehaviorSanitizer. Further
# arguments go to the configure step. CAF_BUILD_DIR=DIR builds in DIR instead of the preset's
# directory.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  preset=$1
  shift
fi
bash scripts/deps.sh
if [ -n "${CAF_BUILD_DIR:-}" ]; then
  cmake --preset "$preset" -B "$CAF_BUILD_DIR" "$@"
  cmake --build "$CAF_BUILD_DIR" -j"$(nproc)"
  ctest --test-dir "$CAF_BUILD_DIR" --output-on-failure -j"$(nproc)"
else
  cmake --preset "$preset" "$@"
  cmake --build --preset "$preset" -j"$(nproc)"
  ctest --preset "$preset" -j"$(nproc)"
fi
