#!/usr/bin/env bash
# The main job: the firmware updater against simulated boxes. It sets up and
# builds, lays out a program folder with the settings file and the two Intel
# HEX images, and runs TrelixUpDateFW twice, each time with one simulated box
# on the bus that runs older versions:
#   1. a box on the WinUSB firmware: firmware and boot-loader are updated;
#   2. a box on the older firmware, reached through the kernel-driver library:
#      it gets the new firmware, comes back on WinUSB and gets the boot-loader.
# The window is headless here: every change of its controls is printed.
# Waits run under PEXAVO_TIME_SCALE (default 0.25 here, 1 = real time).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="${PEXAVO_DEMO_BUILD:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target TrelixUpDateFW pexavo-sim-images winusb >/dev/null

run="$(mktemp -d)"
trap 'rm -rf "$run"' EXIT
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
  PEXAVO_SIM_BOXES="$boxes" "$run/TrelixUpDateFW" >"$log" 2>&1 &
  local pid=$! ok=0
  for _ in $(seq 1 1200); do
    if grep -q "Update Firmware success" "$log" && grep -q "Pexavo Version is Latest" <(sed -n '/Update Firmware success/,$p' "$log"); then
      ok=1
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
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
