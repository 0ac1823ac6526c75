#!/usr/bin/env bash
# The main job: the firmware updater against simulated boxes. It sets up and
# builds, lays out a program folder with the settings file and the two Intel
# HEX images, and runs TrelixUpDateFW twice through the simulator's launcher
# pexavo-sim-run, each time with one simulated box on the bus that runs older
# versions:
#   1. a box on the WinUSB firmware: firmware and boot-loader are updated;
#   2. a box on the older firmware, reached through the kernel-driver library:
#      it gets the new firmware, comes back on WinUSB and gets the boot-loader.
# The window is shown on the user's X display when there is one (DISPLAY),
# else on an X server of its own (Xvfb); every change of its controls is also
# printed. Pictures of the window (at the start, during the update, after each
# road) are saved as PNG files into the folder named at the end
# (PEXAVO_DEMO_PICTURES, default build/demo-pictures).
# Waits run under PEXAVO_TIME_SCALE (default 0.25 here, 1 = real time).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="${PEXAVO_DEMO_BUILD:-$root/build}"
source "$root/scripts/compiler-cache.sh"
cmake -S "$root" -B "$build" -G Ninja "${compiler_cache[@]}" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target TrelixUpDateFW pexavo-sim-run pexavo-sim-images winusb pexavo-grab >/dev/null

run="$(mktemp -d)"
xserver=""
cleanup() {
  [ -n "$xserver" ] && kill "$xserver" 2>/dev/null && wait "$xserver" 2>/dev/null
  rm -rf "$run"
}
trap cleanup EXIT

# The screen: the user's X display, else an X server of our own.
unset QT_QPA_PLATFORM
if [ -n "${DISPLAY:-}" ] && xwininfo -root >/dev/null 2>&1; then
  echo "== the window is shown on the display $DISPLAY"
else
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$run/display" 2>"$run/xvfb.log" &
  xserver=$!
  for _ in $(seq 1 100); do [ -s "$run/display" ] && break; sleep 0.1; done
  if [ ! -s "$run/display" ]; then
    cat "$run/xvfb.log" >&2
    echo "== no X server could be started" >&2
    exit 1
  fi
  export DISPLAY=":$(cat "$run/display")"
  unset WAYLAND_DISPLAY
  echo "== no display here: the window is shown on an X server of our own (Xvfb, DISPLAY=$DISPLAY)"
fi
# Nobody may be there to answer a dialog: each answers OK by itself after 3 s.
export PEXAVO_DIALOG_AUTOCLOSE_MS="${PEXAVO_DIALOG_AUTOCLOSE_MS:-3000}"
pictures="${PEXAVO_DEMO_PICTURES:-$build/demo-pictures}"
rm -rf "$pictures"
mkdir -p "$pictures"
shot=0

# Saves a picture of the updater's window as NN-<name>.png.
picture() {
  local window
  window="$(xwininfo -root -tree | awk '/"Pexavo Update Firmware/ && !found {print $1; found=1}')"
  [ -n "$window" ] || return 0
  shot=$((shot + 1))
  "$build/bin/pexavo-grab" "$window" "$pictures/$(printf %02d "$shot")-$1.png" || true
}
cp -P "$build/bin/TrelixUpDateFW" "$build"/bin/*.so* "$run/"
mkdir "$run/FW"
"$build/bin/pexavo-sim-images" firmware "$run/FW/F1920512" F1920512
"$build/bin/pexavo-sim-images" bootloader "$run/FW/F1930206" F1930206
cat > "$run/TrelixUpDateFW.ini" <<'INI'
[VortanUpdateTool]
software_version=V1.1.1
box_bootloader_version=F1930206
box_firmware_version=F1920512
box_auto_update=1
box_firmware_filename=F1920512
box_bootloader_filename =F1930206
INI

export PEXAVO_TIME_SCALE="${PEXAVO_TIME_SCALE:-0.25}"
export PEXAVO_SESSION="demo-$$"

# Runs the updater with one box until the box reads as up to date.
demo() {
  local title="$1" boxes="$2" log="$run/$3.log"
  echo "== $title"
  "$build/bin/pexavo-sim-run" --boxes "$boxes" "$run/TrelixUpDateFW" >"$log" 2>&1 &
  local pid=$! ok=0 started=0 midway=0
  for _ in $(seq 1 12000); do
    if [ "$started" = 0 ] && grep -q "^UpdateFW: shown" "$log"; then
      sleep 0.2
      picture "$3-start"
      started=1
    fi
    if [ "$midway" = 0 ] && grep -qE "^ProgressBar1: [2-7]0$" "$log"; then
      picture "$3-mid-update"
      midway=1
    fi
    if grep -q "Update Firmware success" "$log" && grep -q "Pexavo Version is Latest" <(sed -n '/Update Firmware success/,$p' "$log"); then
      ok=1
      sleep 0.3
      picture "$3-done"
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  cat "$log"
  if [ "$ok" != 1 ]; then
    echo "== $title: the box was not brought up to date" >&2
    return 1
  fi
  echo "== $title: done"
}

demo "A box on the WinUSB firmware F1920300 / boot-loader F1930100" \
  "instance=DEMO1,fw=F1920300,bl=F1930100" winusb
demo "A box on the older kernel-driver firmware" \
  "instance=DEMO2,fw=F1000000,bl=F1930100,fwdriver=kernel,bldriver=kernel" kernel
echo "== pictures of the window: $pictures"
ls "$pictures"
