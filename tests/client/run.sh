#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs a client
# against it twice: with the CMake package and with pkg-config; then runs the
# first through the simulator launcher, which the product's own install leaves out.
set -euo pipefail
build="$1" source="$2" generator="$3"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" --component Unspecified >/dev/null
if [ -n "$(find "$scratch/prefix" -name 'libpexavosim*' -o -name pexavo-sim-run)" ]; then
  echo "the product's install carries the simulator" >&2
  exit 1
fi
# The udev rule goes where udev reads rules, outside the prefix.
DESTDIR="$scratch/root" cmake --install "$build" --component udev >/dev/null
grep -q 'ATTR{idVendor}=="04d8", ATTR{idProduct}=="ed1e"' "$scratch/root/etc/udev/rules.d/70-pexavo-box.rules"
cmake -S "$source" -B "$scratch/client" -G "$generator" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/client" >/dev/null
"$scratch/client/client"
pcdir="$(dirname "$(find "$scratch/prefix" -name pexavowin.pc)")"
cc -o "$scratch/client-pc" "$source/client.c" $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs pexavowin)
"$scratch/client-pc"
# The simulator, installed only when asked for, starts the client with a box.
cmake --install "$build" --prefix "$scratch/prefix" --component sim >/dev/null
PEXAVO_TIME_SCALE=0.05 "$scratch/prefix/bin/pexavo-sim-run" --boxes instance=A "$scratch/client/client" 1
