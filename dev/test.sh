#!/usr/bin/env bash
# Installs what is missing, checks the layout, builds everything and runs every test:
#   0. every C++ file must be as .clang-format lays it out (dev/format.sh rewrites them);
#   1. the normal build (RelWithDebInfo, with the window) and all of its tests;
#   then the Debian package, installed into a fresh root and run from there
#   (packaging/install_test.sh);
#   2. the same unit, integration, system and fault tests built with ASan + UBSan, then with TSan
#      (no window: Qt's own code is not built with the sanitizers);
#   3. each libFuzzer harness for QX_FUZZ_SECONDS (default 30) on top of its seed corpus;
#   4. the release preset built (nothing run): it is what the benchmarks use, and -O3 raises
#   warnings that -O2 does not; and the product (no tests) analysed by clang, whose thread-safety
#   analysis checks what each mutex guards and fails on any warning.
#
# The tests leave a core idle much of the time (they wait on servers, on start delays, on lock
# time-outs), so the builds that no test is waiting for yet run beside them at the lowest CPU
# priority: while the normal tests run, the release, clang, sanitizer and fuzz trees are built
# one after the other in the background, and the fuzzers run beside the ThreadSanitizer tests.
# A test never waits for a background build's CPU (nice 19), and each background step's output
# is shown whole when the stage that needs it joins it. The end (or a failure) prints how long
# each stage took, so a slow stage shows itself in every log.
#
#   dev/test.sh                everything: what CI runs
#   dev/test.sh --quick [...]  stage 1 only; further arguments go to ctest (e.g. -R Driver)
# Stops at the first stage that fails.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
if [[ ${1:-} == --quick ]]; then
  quick=1
  shift
fi

logs=build/stages
mkdir -p "$logs"
rm -f "$logs"/*
run_start=$(date +%s)
stage_names=()

# The table of every stage's wall time: foreground stages one after the other, background ones
# beside them ("bg"); a stage that never ended shows "-".
print_table() {
  local total=$(($(date +%s) - run_start))
  echo
  echo "== stage times"
  printf '%-44s %5s %8s\n' stage where seconds
  local name
  for name in "${stage_names[@]}"; do
    local where=fg seconds=-
    [[ -f $logs/$name.bg ]] && where=bg
    [[ -f $logs/$name.time ]] && seconds=$(cat "$logs/$name.time")
    printf '%-44s %5s %8s\n' "$name" "$where" "$seconds"
  done
  printf '%-44s %5s %8s\n' "whole run" "" "$total"
}
# A stage that fails ends the run: what still runs in the background goes with it.
kill_tree() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
on_exit() {
  local status=$?
  [[ -n ${bg_pid:-} ]] && kill_tree "$bg_pid"
  [[ -n ${fuzz_pid:-} ]] && kill_tree "$fuzz_pid"
  print_table
  exit $status
}
trap on_exit EXIT

# run_stage NAME COMMAND...: runs a stage in the foreground and times it.
run_stage() {
  local name=$1
  shift
  stage_names+=("$name")
  echo "== $name ($(date -u +%H:%M:%S) UTC)"
  local start=$(date +%s)
  "$@"
  echo $(($(date +%s) - start)) >"$logs/$name.time"
}

# bg_stage NAME COMMAND...: starts a stage in the background at the lowest CPU priority; its output
# goes to its log until join shows it. Background stages run one after the other, in the order
# started, so they never compete with each other.
bg_chain=()
bg_stage() {
  local name=$1
  shift
  stage_names+=("$name")
  touch "$logs/$name.bg"
  bg_chain+=("$name")
  printf '%q ' "$@" >"$logs/$name.cmd"
}
bg_pid=
bg_run() {
  (
    for name in "${bg_chain[@]}"; do
      start=$(date +%s)
      if nice -n 19 bash -c "$(cat "$logs/$name.cmd")" >"$logs/$name.log" 2>&1; then
        echo $(($(date +%s) - start)) >"$logs/$name.time"
        echo 0 >"$logs/$name.status"
      else
        echo 1 >"$logs/$name.status"
        exit 1
      fi
    done
  ) &
  bg_pid=$!
}

# join NAME: waits until the background stage has ended, shows its output, fails when it did.
join() {
  local name=$1
  echo "== $name (background) joined ($(date -u +%H:%M:%S) UTC)"
  while [[ ! -f $logs/$name.status ]]; do
    if ! kill -0 "$bg_pid" 2>/dev/null && [[ ! -f $logs/$name.status ]]; then
      break
    fi
    sleep 1
  done
  cat "$logs/$name.log" 2>/dev/null || true
  if [[ $(cat "$logs/$name.status" 2>/dev/null || echo 1) != 0 ]]; then
    echo "== $name failed" >&2
    return 1
  fi
}

run_stage "install what is missing" ./dev/setup.sh

if [[ $quick == 1 ]]; then
  run_stage "normal build" bash -c 'cmake --preset dev && cmake --build --preset dev'
  run_stage "normal tests" ctest --preset dev "$@"
  exit 0
fi

run_stage "check the layout of the C++ files" ./dev/format.sh --check
run_stage "normal build" bash -c 'cmake --preset dev && cmake --build --preset dev'

# In the order the foreground needs them: the sanitizer trees first, the checks that nothing
# waits for last.
bg_stage "asan build" bash -c 'cmake --preset asan >/dev/null && cmake --build --preset asan'
bg_stage "tsan build" bash -c 'cmake --preset tsan >/dev/null && cmake --build --preset tsan'
bg_stage "fuzz build" ./dev/fuzz.sh --build
bg_stage "release build" bash -c 'cmake --preset release >/dev/null && cmake --build --preset release'
bg_stage "clang check (thread-safety analysis)" bash -c 'cmake --preset clang >/dev/null && cmake --build --preset clang'
bg_run

run_stage "normal tests" ctest --preset dev "$@"
run_stage "Debian package, built and tested installed" ./dev/package.sh --test
join "asan build"
run_stage "asan tests" ctest --preset asan
join "tsan build"
join "fuzz build"
# The fuzzers run for a fixed time each whatever CPU they get, beside the TSan tests.
fuzz_log=$logs/fuzz.log
stage_names+=("fuzz")
touch "$logs/fuzz.bg"
(
  start=$(date +%s)
  nice -n 19 ./dev/fuzz.sh "${QX_FUZZ_SECONDS:-30}" >"$fuzz_log" 2>&1
  status=$?
  echo $(($(date +%s) - start)) >"$logs/fuzz.time"
  exit $status
) &
fuzz_pid=$!
tsan_status=0
run_stage "tsan tests" ctest --preset tsan || tsan_status=$?
fuzz_status=0
wait "$fuzz_pid" || fuzz_status=$?
echo "== fuzz (background) joined"
cat "$fuzz_log"
[[ $tsan_status == 0 ]] || exit "$tsan_status"
[[ $fuzz_status == 0 ]] || exit "$fuzz_status"
join "release build"
join "clang check (thread-safety analysis)"
echo "== all passed"
