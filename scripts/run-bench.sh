#!/usr/bin/env bash
# Runs every benchmark executable built from bench/, one after the other, then
# prints again the table rows they printed ("| measure | captures | now |
# before |"): the figures beside those measured before.
set -euo pipefail
build_dir="${1:-build}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

sandbox="$(mktemp -d /tmp/quenlo-bench.XXXXXX)"
trap 'rm -rf "$sandbox"' EXIT
export HOME="$sandbox" XDG_CONFIG_HOME="$sandbox/config" XDG_DATA_HOME="$sandbox/data" XDG_STATE_HOME="$sandbox/state"
export QT_QPA_PLATFORM=offscreen
unset DISPLAY
# The benchmarks that seed a library of 100,000 captures share one seeding
# (minutes) through this folder; it goes with the sandbox.
export QUENLO_BENCH_CACHE="${QUENLO_BENCH_CACHE:-$sandbox/libraries}"

if [ -x "$root/bench/prepare.sh" ]; then
    bash "$root/bench/prepare.sh" "$build_dir"
fi
found=0
for b in "$build_dir"/bench/*Bench; do
    [ -x "$b" ] || continue
    found=1
    echo "== $(basename "$b")"
    "$b" | tee -a "$sandbox/figures.txt"
done
[ "$found" = 1 ] || echo "no benchmarks built"
if grep -q '^| ' "$sandbox/figures.txt" 2>/dev/null; then
    echo
    echo "== Figures now and before"
    echo "| measure | captures | now | before |"
    echo "|---|---|---|---|"
    grep '^| ' "$sandbox/figures.txt"
fi
