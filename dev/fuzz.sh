#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for a bounded time, one per core at once.
#   dev/fuzz.sh [SECONDS] [HARNESS...]     default: 60 seconds each, every harness
#   dev/fuzz.sh --build [HARNESS...]       builds them only (dev/test.sh builds them early)
# Seeds come from fuzz/corpus/<harness>/ (read only); inputs the fuzzer finds go to
# build/fuzz/corpus/<harness>/. A crashing input is written to fuzz/regressions/<harness>/, where
# the normal ctest replays it (system_fuzz_replay_test). Exits non-zero when any harness failed.
set -euo pipefail

build_only=0
if [[ ${1:-} == --build ]]; then
  build_only=1
  shift
  seconds=0
else
  seconds=${1:-60}
  shift || true
fi
harnesses=("$@")
[[ ${#harnesses[@]} -gt 0 ]] || harnesses=(frame_decoder dialect login)

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QX_FUZZ_BUILD:-$root/build/fuzz}

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQX_FUZZ=ON -DQX_BUILD_APP=OFF -DQX_WERROR=OFF >/dev/null
cmake --build "$build" -j2 --target "${harnesses[@]/#/fuzz_}"
[[ $build_only == 1 ]] && exit 0

# Each harness is one process on one core: as many run at once as there are cores, each
# writing to its own log, shown whole once it ends.
run_one() {
  local h=$1 work=$build/corpus/$1
  mkdir -p "$work" "$root/fuzz/regressions/$h"
  # -max_len covers the longest benchmark script; a 10 s input is a hang; 2 GB is a leak.
  "$build/bin/fuzz_$h" "$work" "$root/fuzz/corpus/$h" \
    -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$root/fuzz/regressions/$h/" -print_final_stats=1 -print_funcs=0 \
    >"$build/fuzz_$h.log" 2>&1
}
failed=()
pending=("${harnesses[@]}")
slots=$(nproc)
while [[ ${#pending[@]} -gt 0 ]]; do
  batch=("${pending[@]:0:slots}")
  pending=("${pending[@]:slots}")
  declare -A pids=()
  for h in "${batch[@]}"; do
    echo "== fuzz_$h for ${seconds}s"
    run_one "$h" &
    pids[$h]=$!
  done
  for h in "${batch[@]}"; do
    wait "${pids[$h]}" || failed+=("$h")
    echo "== fuzz_$h:"
    cat "$build/fuzz_$h.log"
  done
  unset pids
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in fuzz/regressions/)" >&2
  exit 1
fi
