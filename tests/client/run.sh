#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds the README's client
# (client.c) against it twice: with the CMake package and with pkg-config; runs
# it without boxes on the product's install alone, then with a box through the
# simulator launcher, which the product's own install leaves out.
set -euo pipefail
build="$1" source="$2" generator="$3"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"

# The README shows this very client.
readme="$source/../../README.md"
# shellcheck disable=SC2016 # the backticks are the Markdown fence
if ! diff <(sed -n '/^## Writing a client/,/^## /p' "$readme" | sed -n '/^```c$/,/^```$/p' | sed '1d;$d') \
  "$source/client.c" >&2; then
  echo "the client in $readme differs from $source/client.c" >&2
  exit 1
fi

cmake --install "$build" --prefix "$prefix" --component Unspecified >/dev/null
if [ -n "$(find "$prefix" -name 'libpexavosim*' -o -name 'pexavo-sim-*')" ]; then
  echo "the product's install carries the simulator" >&2
  exit 1
fi

cmake -S "$source" -B "$scratch/client" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/client" >/dev/null

# pkg-config names the library folder plainly, for the linker and the run path.
pcdir="$(dirname "$(find "$prefix" -name pexavowin.pc)")"
libdir="$(dirname "$pcdir")"
pkgconfig() { PKG_CONFIG_PATH="$pcdir" pkg-config "$@" pexavowin; }
libs="$(pkgconfig --libs | sed 's/ *$//')"
if [ "$libs" != "-L$libdir -Wl,-rpath,$libdir -lpexavowin" ]; then
  echo "pkg-config --libs gives: $libs" >&2
  exit 1
fi
# shellcheck disable=SC2046
cc -o "$scratch/client-pc" "$source/client.c" $(pkgconfig --cflags --libs)

expect() {
  local want="$1" status="$2" got code=0
  shift 2
  got="$("$@")" || code=$?
  if [ "$got" != "$want" ] || [ "$code" != "$status" ]; then
    printf '%s\ngave (status %s):\n%s\nwanted (status %s):\n%s\n' "$*" "$code" "$got" "$status" "$want" >&2
    exit 1
  fi
}

# The product's install alone, on a bus without boxes.
for client in "$scratch/client/client" "$scratch/client-pc"; do
  expect $'pexavowin 1.0.5.1\nno box' 1 "$client" 1
done

# The simulator, installed only when asked for, starts each client with a box,
# and its images tool writes Intel HEX files.
cmake --install "$build" --prefix "$prefix" --component sim >/dev/null
for client in "$scratch/client/client" "$scratch/client-pc"; do
  expect $'pexavowin 1.0.5.1\nbox 1: firmware 01020304, boot-loader 01000000' 0 \
    env PEXAVO_TIME_SCALE=0.05 "$prefix/bin/pexavo-sim-run" --boxes 'instance=A,fw=01020304,bl=01000000' "$client"
done
"$prefix/bin/pexavo-sim-images" firmware "$scratch/F1920512" F1920512
head -c 1 "$scratch/F1920512" | grep -q '^:$'
tail -n 1 "$scratch/F1920512" | grep -q '^:00000001FF'
