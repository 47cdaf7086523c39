#!/usr/bin/env bash
# Writes PNG pictures of the screens in light and dark into <build>/screenshots, for people
# to look at. Pictures are drawn on a private Xvfb display (OpenGL, so shadows and blurs
# show); without Xvfb they fall back to the offscreen platform (no shader effects).
set -euo pipefail
build_dir="${1:-build}"
build_dir="$(cd "$build_dir" && pwd)"
out="$build_dir/screenshots"
mkdir -p "$out"

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT

if command -v Xvfb >/dev/null 2>&1; then
    # -displayfd picks a free display number, so parallel runs never collide.
    fifo="$(mktemp -u /tmp/quenlo-xvfb.XXXXXX)"
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
    xvfb_pid=$!
    display_number=""
    read -r -t 15 display_number <"$fifo" || true
    rm -f "$fifo"
    if [ -n "$display_number" ]; then
        export DISPLAY=":$display_number"
        export QT_QPA_PLATFORM=xcb
    else
        echo "Xvfb did not start; drawing offscreen (no shadows)" >&2
        export QT_QPA_PLATFORM=offscreen
    fi
else
    export QT_QPA_PLATFORM=offscreen
fi

for scheme in light dark; do
    "$build_dir/quenlo-gallery" "--$scheme" --grab "$out/gallery-$scheme.png"
    "$build_dir/quenlo-gallery" "--$scheme" --page components --grab "$out/components-$scheme.png"
    echo "wrote $out/gallery-$scheme.png, $out/components-$scheme.png"
    for page in data import import-result; do
        "$build_dir/quenlo-data-views" "--$scheme" --page "$page" --grab "$out/$page-$scheme.png"
    done
    echo "wrote $out/{data,import,import-result}-$scheme.png"
done
