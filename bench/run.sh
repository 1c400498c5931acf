#!/bin/sh
# Builds what the bench needs and prints its table of figures.
#   bench/run.sh [--json FILE] [other lanrise-bench options]
# Build directories: $LANRISE_BENCH_BUILD (default build/host-release) and,
# when arm-none-eabi-g++ exists, $LANRISE_BENCH_CROSS (default build/cross).
# The scenario suite is timed in $LANRISE_BENCH_TESTS (default build/host-asan)
# when that build exists.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
abs() { case $1 in /*) echo "$1" ;; *) echo "$root/$1" ;; esac; }
build=$(abs "${LANRISE_BENCH_BUILD:-build/host-release}")
cross=$(abs "${LANRISE_BENCH_CROSS:-build/cross}")
tests=$(abs "${LANRISE_BENCH_TESTS:-build/host-asan}")

# Built from the repo root (the presets live there); the bench itself runs in
# the caller's directory, so a relative --json FILE lands where it was asked.
(cd "$root" && cmake --preset host-release -B "$build" >/dev/null &&
  cmake --build "$build" --target lanrise-bench lanrise-tick-cost lanrise-sim) >&2

if command -v arm-none-eabi-g++ >/dev/null 2>&1; then
  (cd "$root" && cmake --preset cross -B "$cross" >/dev/null && cmake --build "$cross" --target lanrise.elf) >&2
fi

exec "$build/bench/lanrise-bench" --cross-build "$cross" --scenario-build "$tests" "$@"
