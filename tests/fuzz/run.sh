#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time, all at
# once, from the seeds in tests/fuzz/corpus. Usage: tests/fuzz/run.sh [build-dir] [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bash "$root/scripts/setup.sh"
build="${1:-$root/build-fuzz}"
seconds="${2:-60}"
jobs="$(nproc 2>/dev/null || echo 2)"
targets=(hex_reader_fuzz:hex settings_reader_fuzz:settings reply_fuzz:reply)

source "$root/scripts/compiler-cache.sh"
cmake -S "$root" -B "$build" -G Ninja "${compiler_cache[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPEXAVO_FUZZ=ON -DPEXAVO_WERROR=ON "-DPEXAVO_SANITIZE=address,undefined" -DBUILD_TESTING=OFF -DPEXAVO_BENCH=OFF
cmake --build "$build" -j "$jobs" --target "${targets[@]%%:*}"

runs="$build/fuzz-runs"
rm -rf "$runs"
pids=()
for entry in "${targets[@]}"; do
  target="${entry%%:*}" seeds="${entry##*:}"
  mkdir -p "$runs/$target/corpus"
  # New inputs go to the run's own corpus; the seeds stay as they are.
  (cd "$runs/$target" && ASAN_OPTIONS=detect_leaks=1 "$build/bin/$target" -max_total_time="$seconds" -timeout=10 \
     -rss_limit_mb=2048 -print_final_stats=1 corpus "$root/tests/fuzz/corpus/$seeds" >log 2>&1) &
  pids+=($!)
done
failed=0
for i in "${!pids[@]}"; do
  target="${targets[$i]%%:*}"
  if wait "${pids[$i]}"; then
    echo "$target: $(grep -E '^Done' "$runs/$target/log" || echo done)"
  else
    failed=1
    echo "$target FAILED; its log and the input that failed are in $runs/$target:"
    tail -n 40 "$runs/$target/log"
  fi
done
exit "$failed"
