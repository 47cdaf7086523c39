#!/usr/bin/env bash
# Runs every test with a private home, a private D-Bus session and an unlocked
# Secret Service, so tests never touch the user's own settings, data or keys.
set -euo pipefail
# Further arguments go to ctest (for example -R Store to run a subset).
build_dir="${1:-build}"
build_dir="$(cd "$build_dir" && pwd)"
shift || true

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
    build_dir="$1"; jobs="$2"; shift 2
    ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" "$@"
' bash "$build_dir" "$jobs" "$@"
