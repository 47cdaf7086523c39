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
    "$build_dir/quenlo-data-views" "--$scheme" --page data --confirm --grab "$out/data-confirm-$scheme.png"
    echo "wrote $out/{data,data-confirm,import,import-result}-$scheme.png"
    # The data screens' file dialogs where the desktop offers none of its own: Qt's widget dialog.
    for dialog in open save folder; do
        "$build_dir/quenlo-data-views" "--$scheme" --page data --dialog "$dialog" --grab "$out/file-dialog-$dialog-$scheme.png"
    done
    echo "wrote $out/file-dialog-{open,save,folder}-$scheme.png"
    "$build_dir/quenlo-library-view" "--$scheme" --grab "$out/library-editorial-$scheme.png"
    # An answer longer than its card: the card scrolls, at the answer's end.
    "$build_dir/quenlo-library-view" "--$scheme" --long-answer --grab "$out/library-ask-long-$scheme.png"
    "$build_dir/quenlo-library-view" "--$scheme" --canvas --grab "$out/library-canvas-$scheme.png"
    # Every card, one of them spinning while its capture is extracted.
    "$build_dir/quenlo-library-view" "--$scheme" --whole-list --grab "$out/library-list-$scheme.png"
    # The collapsed sidebar with the key HUD, and the expanded one with a tag filter on.
    "$build_dir/quenlo-library-view" "--$scheme" --collapsed --key return --grab "$out/library-collapsed-keys-$scheme.png"
    "$build_dir/quenlo-library-view" "--$scheme" --canvas --tag design --grab "$out/library-active-tag-$scheme.png"
    # Qt's own menus, drawn by the scheme as well.
    "$build_dir/quenlo-library-view" "--$scheme" --menu --grab "$out/library-menu-$scheme.png"
    "$build_dir/quenlo-library-view" "--$scheme" --canvas --menu --grab "$out/library-canvas-menu-$scheme.png"
    echo "wrote $out/library-{editorial,ask-long,canvas,list,collapsed-keys,active-tag,menu,canvas-menu}-$scheme.png"
done

# The settings window (all rows closed, then each row open) and every onboarding step,
# drawn with a throw-away home and its own unlocked keyring, so they show the defaults.
screens_home="$(mktemp -d /tmp/quenlo-screens.XXXXXX)"
trap 'cleanup; rm -rf "$screens_home"' EXIT
mkdir -p "$screens_home/runtime"
chmod 700 "$screens_home/runtime"
HOME="$screens_home" XDG_CONFIG_HOME="$screens_home/.config" XDG_DATA_HOME="$screens_home/.local/share" \
XDG_RUNTIME_DIR="$screens_home/runtime" dbus-run-session -- bash -c '
    printf %s quenlo-screens | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
    build_dir="$1"; out="$2"
    for scheme in light dark; do
        for section in none provider data tags feedback about; do
            "$build_dir/quenlo-screens" "--$scheme" --settings "$section" --grab "$out/settings-$section-$scheme.png"
        done
        for step in 0 1 2 3; do
            "$build_dir/quenlo-screens" "--$scheme" --onboarding "$step" --grab "$out/onboarding-$step-$scheme.png"
        done
        echo "wrote $out/settings-*-$scheme.png, $out/onboarding-*-$scheme.png"
    done
' bash "$build_dir" "$out"
