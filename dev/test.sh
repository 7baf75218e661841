#!/usr/bin/env bash
# Installs what is missing, checks the layout, builds everything and runs every test:
#   0. every C++ file must be as .clang-format lays it out (dev/format.sh rewrites them);
#   1. the normal build (RelWithDebInfo, with the window) and all of its tests;
#   then the release preset is built (nothing run): it is what the benchmarks use, and -O3 raises
#   warnings that -O2 does not; then the Debian package, installed into a fresh root and run from
#   there (packaging/install_test.sh); then the product (no tests) with clang, whose thread-safety
#   analysis checks what each mutex guards and fails the build on any warning;
#   2. the same unit, integration, system and fault tests built with ASan + UBSan, then with TSan
#      (no window: Qt's own code is not built with the sanitizers);
#   3. each libFuzzer harness for QX_FUZZ_SECONDS (default 30) on top of its seed corpus.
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

stage() { echo "== $* ($(date -u +%H:%M:%S) UTC)"; }

./dev/setup.sh

if [[ $quick == 0 ]]; then
  stage "check the layout of the C++ files"
  ./dev/format.sh --check
fi

stage "build and test"
cmake --preset dev
cmake --build --preset dev
ctest --preset dev "$@"
[[ $quick == 1 ]] && exit 0

stage "build the release preset"
cmake --preset release
cmake --build --preset release

stage "build the Debian package and test it installed"
./dev/package.sh --test

stage "build the product with clang (thread-safety analysis)"
cmake --preset clang
cmake --build --preset clang

for sanitizer in asan tsan; do
  stage "build and test under $sanitizer"
  cmake --preset "$sanitizer"
  cmake --build --preset "$sanitizer"
  ctest --preset "$sanitizer"
done

stage "fuzz"
./dev/fuzz.sh "${QX_FUZZ_SECONDS:-30}"
stage "all passed"
