#!/usr/bin/env bash
# Runs a command on a private Xvfb display with the xcb platform (OpenGL drawing, real
# window-system events), for screen tests that should meet what a desktop gives them.
set -euo pipefail
fifo="$(mktemp -u /tmp/quenlo-xvfb.XXXXXX)"
mkfifo "$fifo"
# -displayfd picks a free display number, so parallel runs never collide.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -f "$fifo"' EXIT
display_number=""
read -r -t 15 display_number <"$fifo" || true
if [ -z "$display_number" ]; then
    echo "Xvfb did not start" >&2
    exit 1
fi
export DISPLAY=":$display_number" QT_QPA_PLATFORM=xcb
"$@"
