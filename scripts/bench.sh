#!/usr/bin/env bash
# Runs every benchmark program; each prints its own summary line.
set -uo pipefail
build=${1:-build/release}
for b in "$build"/bench/bench_*; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")"
  "$b" || echo "$(basename "$b") failed"
done
