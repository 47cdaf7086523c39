#!/usr/bin/env bash
# Runs every test with a private home, a private D-Bus session and an unlocked
# Secret Service, so tests never touch the user's own settings, data or keys.
set -euo pipefail
build_dir="${1:-build}"
build_dir="$(cd "$build_dir" && pwd)"

sandbox="$(mktemp -d /tmp/quenlo-tests.XXXXXX)"
trap 'rm -rf "$sandbox"' EXIT
mkdir -p "$sandbox/home" "$sandbox/runtime"
chmod 700 "$sandbox/runtime"
export HOME="$sandbox/home"
export XDG_RUNTIME_DIR="$sandbox/runtime"
export XDG_CONFIG_HOME="$sandbox/home/.config"
export XDG_DATA_HOME="$sandbox/home/.local/share"
export XDG_STATE_HOME="$sandbox/home/.local/state"
export XDG_CACHE_HOME="$sandbox/home/.cache"
export QT_QPA_PLATFORM=offscreen
export OMP_THREAD_LIMIT=1
unset DISPLAY WAYLAND_DISPLAY

jobs="${CTEST_JOBS:-$(nproc)}"
exec dbus-run-session -- bash -c '
    printf %s quenlo-tests | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
    ctest --test-dir "$0" --output-on-failure -j "$1"
' "$build_dir" "$jobs"
