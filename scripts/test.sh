#!/usr/bin/env bash
# Sets up, builds and runs every test, with warnings as errors. Usage:
# scripts/test.sh [build-dir] [extra cmake args...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="${1:-$root/build}"
shift || true
jobs="$(nproc 2>/dev/null || echo 2)"
# The tests spend most of their time in the updater's and the boxes' waits,
# not on a processor: four run at once for each processor, unless
# PEXAVO_TESTS_PER_CPU says otherwise (sanitized code keeps the processors busy).
test_jobs=$((jobs * ${PEXAVO_TESTS_PER_CPU:-4}))
source "$root/scripts/compiler-cache.sh"
# A Release build unless the caller names another type: the optimiser's
# warnings are those of a user's own build, and here they are errors.
cmake -S "$root" -B "$build" -G Ninja "${compiler_cache[@]}" -DCMAKE_BUILD_TYPE=Release -DPEXAVO_WERROR=ON "$@"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$test_jobs" --output-on-failure ${PEXAVO_CTEST_ARGS:-}
