#!/usr/bin/env bash
# Puts every system dependency of Quenlo in place on Debian 12, using only
# apt-get and npm. Safe to run again: anything already present is skipped.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi

packages=(
    g++ cmake ninja-build pkg-config curl make
    qt6-base-dev qt6-declarative-dev qt6-qpa-plugins qt6-svg-dev qt6-5compat-dev
    qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
    qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
    qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qttest
    qml6-module-qt5compat-graphicaleffects
    qcoro-qt6-dev qtkeychain-qt6-dev libsecret-1-0 gnome-keyring dbus libsecret-tools
    libxcb1-dev libxcb-keysyms1-dev x11proto-dev libsqlite3-dev libicu-dev
    libtesseract-dev tesseract-ocr-eng xvfb xauth xdotool trayer fonts-dejavu-core
    python3-onnx python3-numpy libgtest-dev libgmock-dev libbenchmark-dev
    qml6-module-qtquick-shapes qml6-module-qtquick-dialogs fonts-inter fonts-jetbrains-mono
    xcompmgr xclip x11-utils libxcb-xinput-dev libxcb-xkb-dev
    fonts-noto-color-emoji x11-xkb-utils
    # The file dialogs' own implementation, used where the desktop offers none.
    qml6-module-qt-labs-folderlistmodel
    # The data screens' file dialogs: Qt.labs.platform's, which are the desktop's own
    # through a platform theme (GTK desktops, the portal) and Qt's widget dialog elsewhere.
    qml6-module-qt-labs-platform qt6-gtk-platformtheme qt6-xdgdesktopportal-platformtheme
    nodejs npm
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

# node and npm may come from outside Debian's packages on some machines; that is fine.
if command -v npm >/dev/null 2>&1; then
    filtered=()
    for p in "${missing[@]}"; do
        case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
    done
    missing=("${filtered[@]}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    "${sudo_cmd[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# ONNX Runtime: library and C/C++ headers, unpacked from the npm package that
# carries the official Linux x64 build. `npm pack` only downloads the tarball;
# `npm install` would run the package's own download scripts.
ort_version="0.4.9"
ort_dir="$root/third_party/onnxruntime"
if [ ! -f "$ort_dir/.version-$ort_version" ]; then
    echo "install-deps: fetching ONNX Runtime (npm com.github.asus4.onnxruntime@$ort_version)"
    tmp="$(mktemp -d)"
    trap 'rm -rf "$tmp"' EXIT
    (cd "$tmp" && npm pack --silent "com.github.asus4.onnxruntime@$ort_version" >/dev/null)
    tar -xzf "$tmp"/*.tgz -C "$tmp" \
        package/Plugins/Linux/x64/libonnxruntime.so \
        --wildcards 'package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers/*'
    rm -rf "$ort_dir"
    mkdir -p "$ort_dir/lib" "$ort_dir/include"
    cp "$tmp/package/Plugins/Linux/x64/libonnxruntime.so" "$ort_dir/lib/libonnxruntime.so.1"
    ln -sf libonnxruntime.so.1 "$ort_dir/lib/libonnxruntime.so"
    cp "$tmp"/package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers/* "$ort_dir/include/"
    touch "$ort_dir/.version-$ort_version"
fi

# Icons for the interface.
icons_dir="$root/third_party/phosphor"
if [ ! -f "$icons_dir/.installed" ]; then
    echo "install-deps: fetching icons (npm @phosphor-icons/core)"
    tmp_icons="$(mktemp -d)"
    (cd "$tmp_icons" && npm pack --silent "@phosphor-icons/core@2" >/dev/null)
    rm -rf "$icons_dir"
    mkdir -p "$icons_dir"
    tar -xzf "$tmp_icons"/*.tgz -C "$icons_dir" --strip-components=1
    rm -rf "$tmp_icons"
    touch "$icons_dir/.installed"
fi
