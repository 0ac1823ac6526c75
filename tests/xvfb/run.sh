#!/usr/bin/env bash
# The window on a real X server: starts its own Xvfb, runs the window's tests
# there (each case in its own process, pictures read back from the server),
# then starts TrelixUpDateFW twice and checks that the second start brings
# the first window back after another client unmapped it.
# Usage: run.sh <folder of the built programs>
set -euo pipefail
bin="$1"
if [ -z "${PEXAVO_XVFB_INNER:-}" ]; then
  exec env PEXAVO_XVFB_INNER=1 xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
export PEXAVO_SESSION="xvfb-test-$$"
# Nobody answers the dialogs on this screen: they answer OK by themselves.
export PEXAVO_DIALOG_AUTOCLOSE_MS=200
export PEXAVO_TIME_SCALE="${PEXAVO_TIME_SCALE:-0.05}"
scratch="$(mktemp -d)"
first=""
cleanup() {
  [ -n "$first" ] && kill -TERM "$first" 2>/dev/null && wait "$first" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
failed=0

cases="$("$bin/updater_window_test" --gtest_list_tests | awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}')"
for c in $cases; do
  if "$bin/updater_window_test" --gtest_filter="$c" >"$scratch/case.log" 2>&1; then
    echo "passed on X: $c"
  else
    grep -v '^[A-Za-z_0-9]*: ' "$scratch/case.log" || true
    echo "FAILED on X: $c"
    failed=1
  fi
done

# Waits up to 20 s for a condition.
wait_for() {
  for _ in $(seq 1 200); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}
map_state() { xwininfo -id "$window" | sed -n 's/.*Map State: //p'; }

# A program folder without a settings file: the window comes up and idles.
cp -P "$bin/TrelixUpDateFW" "$bin"/*.so* "$scratch/"
"$scratch/TrelixUpDateFW" >"$scratch/first.log" 2>&1 &
first=$!
window=""
find_window() { window="$(xwininfo -root -tree | awk '/"Pexavo Update Firmware"/ {print $1; exit}')"; [ -n "$window" ]; }
if ! wait_for find_window; then
  cat "$scratch/first.log"
  echo "FAILED on X: the window never came up"
  exit 1
fi
wait_for '[ "$(map_state)" = IsViewable ]'
size="$(xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')"
if [ "$size" = 552x293 ]; then echo "passed on X: client area 552x293"; else echo "FAILED on X: client area $size"; failed=1; fi
if xprop -id "$window" _NET_WM_ICON | grep -q "Icon (128 x 128)"; then
  echo "passed on X: the window carries its 128 x 128 icon"
else
  echo "FAILED on X: no 128 x 128 _NET_WM_ICON"; failed=1
fi

# Another client takes the window off the screen; Qt still counts it as shown.
xdotool windowunmap "$window"
wait_for '[ "$(map_state)" = IsUnMapped ]'
if "$scratch/TrelixUpDateFW" >"$scratch/second.log" 2>&1; then second=0; else second=$?; fi
if [ "$second" != 0 ]; then echo "FAILED on X: the second start ended with $second"; failed=1; fi
if wait_for '[ "$(map_state)" = IsViewable ]'; then
  echo "passed on X: the second start brought the first window back"
else
  echo "FAILED on X: the first window stayed off the screen"; failed=1
fi
if [ "$(xwininfo -root -tree | grep -c '"Pexavo Update Firmware"')" != 1 ]; then
  echo "FAILED on X: a second window came up"; failed=1
fi
exit "$failed"
