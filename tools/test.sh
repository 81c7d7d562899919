#!/usr/bin/env bash
# The project's test command: installs what is missing, builds a release tree and an
# ASan+UBSan tree, runs every test in both, runs the multi-threaded tests in a
# ThreadSanitizer tree, then runs each fuzzer for a bounded time.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: tools/test.sh        (as root for all tests; takes no arguments)
Installs what is missing (tools/setup.sh), builds the trees under build/, runs every test
in them and runs each fuzzer briefly: about 18 minutes on 6 cores, 33 on 2.
LAN_JOBS=N: N build jobs and N tests at a time (default: every core);
LAN_SKIP_FUZZ=1: no fuzzers; LAN_FUZZ_SECONDS=S: S seconds per fuzzer, all at once (30).
USAGE
}
case "$#:${1:-}" in
  0:) ;;
  1:--help | 1:-h) usage; exit 0 ;;
  *) usage >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=${LAN_JOBS:-$(nproc)}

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

# The unit tests run in a network namespace of their own that holds only loopback, so that
# nothing a unit test does can reach another host; the tests that make namespaces of their
# own make them inside it. The other tests run where the script runs.
unit_ns=""
if [ "$(id -u)" -eq 0 ]; then
  unit_ns="lanw-unit-$$"
  trap 'ip netns del "$unit_ns" 2>/dev/null || true' EXIT
  ip netns add "$unit_ns"
  ip -n "$unit_ns" link set lo up
  # A datagram to an address off this machine cannot leave it: there is no route. The
  # route is looked up first without sending, so that nothing leaves if one were there.
  ip netns exec "$unit_ns" python3 - <<'PY'
import errno, socket, sys
target = ("192.0.2.1", 9)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for attempt in (lambda: s.connect(target), lambda: s.sendto(b"", target)):
    try:
        attempt()
    except OSError as e:
        if e.errno != errno.ENETUNREACH:
            sys.exit("tools/test.sh: unit tests' namespace: %s:%d: %s, not ENETUNREACH" % (target + (e,)))
    else:
        sys.exit("tools/test.sh: unit tests' namespace: %s:%d is reachable" % target)
PY
else
  echo "tools/test.sh: not root: the unit tests run in this network namespace, not in one of their own" >&2
fi
unit_tests() {  # unit_tests <ctest args...>
  if [ -n "$unit_ns" ]; then
    ip netns exec "$unit_ns" ctest "$@" -L unit
  else
    ctest "$@" -L unit
  fi
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
unit_tests --test-dir build/release --output-on-failure -j"$jobs" --timeout 600
ctest --test-dir build/release --output-on-failure -j"$jobs" --timeout 600 -LE unit
unit_tests --test-dir build/asan --output-on-failure -j"$jobs" --timeout 900
ctest --test-dir build/asan --output-on-failure -j"$jobs" --timeout 900 -L e2e -LE unit

# ThreadSanitizer over the unit tests (the tree builds all but LAN_TSAN_SKIP); any report
# ends the test with status 66, so the run fails. The windows are left out: Qt is not
# instrumented.
build build/tsan -DCMAKE_BUILD_TYPE=Debug -DLAN_TSAN=ON -DLAN_GUI=OFF -DLAN_BENCH=OFF
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 die_after_fork=0 second_deadlock_stack=1 suppressions=$top/tests/tsan.supp"
unit_tests --test-dir build/tsan --output-on-failure -j"$jobs" --timeout 900

if [ "${LAN_SKIP_FUZZ:-0}" != "1" ]; then
  build build/fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DLAN_FUZZ=ON -DLAN_TESTS=OFF -DLAN_BENCH=OFF
  bash tests/fuzz/run.sh build/fuzz "${LAN_FUZZ_SECONDS:-30}"
fi
echo "tools/test.sh: all passed in $((SECONDS / 60)) min $((SECONDS % 60)) s"
