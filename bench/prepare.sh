#!/usr/bin/env bash
# Generates the benchmark models (MiniLM-L6 shape, random weights, fp32 and
# int8) and their vocabulary into bench/generated/, unless they are current.
# Called by scripts/run-bench.sh with the build folder as $1.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/bench/generated"
generator="$root/scripts/make_test_models.py"

current=1
for f in minilm_fp32.onnx minilm_int8.onnx trivial.onnx vocab.txt; do
    if [ ! -f "$out/$f" ] || [ "$generator" -nt "$out/$f" ]; then
        current=0
    fi
done
if [ "$current" = 0 ]; then
    echo "== generating MiniLM-shaped benchmark models into $out"
    # Debian's python3-onnx serves only the system interpreter.
    /usr/bin/python3 "$generator" minilm "$out"
fi
