#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs a client
# against it twice: with the CMake package and with pkg-config.
set -euo pipefail
build="$1" source="$2" generator="$3"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" --component Unspecified >/dev/null
# The udev rule goes where udev reads rules, outside the prefix.
DESTDIR="$scratch/root" cmake --install "$build" --component udev >/dev/null
grep -q 'ATTR{idVendor}=="04d8", ATTR{idProduct}=="ed1e"' "$scratch/root/etc/udev/rules.d/70-pexavo-box.rules"
cmake -S "$source" -B "$scratch/client" -G "$generator" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/client" >/dev/null
"$scratch/client/client"
pcdir="$(dirname "$(find "$scratch/prefix" -name pexavowin.pc)")"
cc -o "$scratch/client-pc" "$source/client.c" $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs pexavowin)
"$scratch/client-pc"
