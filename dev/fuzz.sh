#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for a bounded time, one job at a time.
#   dev/fuzz.sh [SECONDS] [HARNESS...]     default: 60 seconds each, every harness
# Seeds come from fuzz/corpus/<harness>/ (read only); inputs the fuzzer finds go to
# build/fuzz/corpus/<harness>/. A crashing input is written to fuzz/regressions/<harness>/, where
# the normal ctest replays it (system_fuzz_replay_test). Exits non-zero when any harness failed.
set -euo pipefail

seconds=${1:-60}
shift || true
harnesses=("$@")
[[ ${#harnesses[@]} -gt 0 ]] || harnesses=(frame_decoder dialect login)

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QX_FUZZ_BUILD:-$root/build/fuzz}

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQX_FUZZ=ON -DQX_BUILD_APP=OFF -DQX_WERROR=OFF >/dev/null
cmake --build "$build" -j2 --target "${harnesses[@]/#/fuzz_}"

failed=()
for h in "${harnesses[@]}"; do
  work=$build/corpus/$h
  mkdir -p "$work" "$root/fuzz/regressions/$h"
  echo "== fuzz_$h for ${seconds}s"
  # -max_len covers the longest benchmark script; a 10 s input is a hang; 2 GB is a leak.
  if ! "$build/bin/fuzz_$h" "$work" "$root/fuzz/corpus/$h" \
      -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$root/fuzz/regressions/$h/" -print_final_stats=1 -print_funcs=0; then
    failed+=("$h")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in fuzz/regressions/)" >&2
  exit 1
fi
