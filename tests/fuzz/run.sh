#!/usr/bin/env bash
# Runs every fuzzer of the fuzz tree for a bounded time on its seed corpus; a crash fails.
# usage: run.sh <fuzz build dir> <seconds per fuzzer>
set -euo pipefail
dir=$(cd "$1" && pwd); secs=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
shopt -s nullglob
pids=(); names=()
for f in "$dir"/tests/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  work=$(mktemp -d)
  seeds="$here/corpus/$name"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  # A passing run's folder goes; a failing one stays, with the crashing input in it.
  ( cd "$work" && "$f" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "$work" >"$work/log" 2>&1 \
      || { tail -50 "$work/log"; echo "fuzz $name: inputs and log kept in $work"; exit 1; }
    cd / && rm -rf "$work" ) &
  pids+=($!); names+=("$name")
done
fail=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then echo "fuzz ${names[$i]}: ok"; else echo "fuzz ${names[$i]}: FAILED"; fail=1; fi
done
exit $fail
