#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine (run as root).
# ccache keeps the compilers' results between builds, also of other clones.
set -euo pipefail
# The window: Qt 6 Widgets, the Tahoma face of fonts-wine, a fallback face;
# the demo and the window's X tests: Xvfb, the X tools that read windows, and
# a window manager that frames the window (the tests run with and without it).
packages=(cmake ninja-build ccache g++ libgtest-dev libgmock-dev pkg-config binutils libusb-1.0-0-dev clang libclang-rt-14-dev
  qt6-base-dev fonts-wine fonts-dejavu-core xvfb xauth x11-utils xdotool openbox libxcb1-dev
  umockdev libumockdev-dev python3)
missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi
