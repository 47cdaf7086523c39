#!/usr/bin/env bash
# Runs every benchmark executable built from bench/, one after the other.
set -euo pipefail
build_dir="${1:-build}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

sandbox="$(mktemp -d /tmp/quenlo-bench.XXXXXX)"
trap 'rm -rf "$sandbox"' EXIT
export HOME="$sandbox" XDG_CONFIG_HOME="$sandbox/config" XDG_DATA_HOME="$sandbox/data" XDG_STATE_HOME="$sandbox/state"
export QT_QPA_PLATFORM=offscreen
unset DISPLAY

if [ -x "$root/bench/prepare.sh" ]; then
    bash "$root/bench/prepare.sh" "$build_dir"
fi
found=0
for b in "$build_dir"/bench/*Bench; do
    [ -x "$b" ] || continue
    found=1
    echo "== $(basename "$b")"
    "$b"
done
[ "$found" = 1 ] || echo "no benchmarks built"
