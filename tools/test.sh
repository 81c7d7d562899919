#!/usr/bin/env bash
# The project's test command: installs what is missing, builds a release tree and an
# ASan+UBSan tree, runs every test in both, then runs each fuzzer for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=$(nproc)

if [ "$(id -u)" -ne 0 ]; then
  echo "tools/test.sh: not root: the end-to-end tests will be skipped; run tools/test.sh as root for all of them" >&2
fi
bash tools/setup.sh

build() {  # build <dir> <cmake args...>
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G "Unix Makefiles" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

build build/release -DCMAKE_BUILD_TYPE=Release
build build/asan -DCMAKE_BUILD_TYPE=Debug -DLAN_SANITIZE=ON -DLAN_BENCH=OFF

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/release --output-on-failure -j"$jobs" --timeout 600
ctest --test-dir build/asan --output-on-failure -j"$jobs" --timeout 900 -L "unit|e2e"

if [ "${LAN_SKIP_FUZZ:-0}" != "1" ]; then
  build build/fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DLAN_FUZZ=ON -DLAN_TESTS=OFF -DLAN_BENCH=OFF
  bash tests/fuzz/run.sh build/fuzz "${LAN_FUZZ_SECONDS:-30}"
fi
echo "tools/test.sh: all passed"
