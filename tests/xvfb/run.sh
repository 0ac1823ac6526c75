#!/usr/bin/env bash
# The window on a real X server: starts its own Xvfb and, twice, once without
# a window manager and once under openbox (which frames the windows with a
# title bar), runs the window's tests there (each case in its own process,
# pictures and places read back from the server), then starts TrelixUpDateFW
# twice and checks that the second start brings the first window back after
# another client unmapped it.
# Usage: run.sh <folder of the built programs>
set -euo pipefail
bin="$1"
# -noreset: without it the server resets when its last client leaves (the
# first program, between the two rounds), and openbox, connecting during the
# reset, finds no display.
if [ -z "${PEXAVO_XVFB_INNER:-}" ]; then
  exec env PEXAVO_XVFB_INNER=1 xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash "$0" "$@"
fi
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
# Nobody answers the dialogs on this screen: they answer OK by themselves.
export PEXAVO_DIALOG_AUTOCLOSE_MS=200
export PEXAVO_TIME_SCALE="${PEXAVO_TIME_SCALE:-0.05}"
scratch="$(mktemp -d)"
first=""
manager=""
cleanup() {
  [ -n "$first" ] && kill -TERM "$first" 2>/dev/null && wait "$first" 2>/dev/null
  [ -n "$manager" ] && kill -TERM "$manager" 2>/dev/null && wait "$manager" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
failed=0
# A tool's whole output is read into a variable before it is searched: a
# search that stops at its first match would end the tool with SIGPIPE while
# it still writes, and pipefail would count that as a failure.

# Waits up to 20 s for a condition.
wait_for() {
  for _ in $(seq 1 200); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}

run_cases() {
  local where="$1" cases c
  cases="$("$bin/updater_window_test" --gtest_list_tests | awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}')"
  for c in $cases; do
    if "$bin/updater_window_test" --gtest_filter="$c" >"$scratch/case.log" 2>&1; then
      echo "passed on X $where: $c"
    else
      grep -v '^[A-Za-z_0-9]*: ' "$scratch/case.log" || true
      echo "FAILED on X $where: $c"
      failed=1
    fi
  done
}

window=""
map_state() { xwininfo -id "$window" | sed -n 's/.*Map State: //p'; }
find_window() {
  window="$(xwininfo -root -tree | awk '/"Pexavo Update Firmware"/ && !found {print $1; found=1}')"
  [ -n "$window" ]
}

# A program folder without a settings file: the window comes up and idles.
run_program() {
  local where="$1" size icon second
  export PEXAVO_SESSION="xvfb-test-$$-$2"
  "$scratch/TrelixUpDateFW" >"$scratch/first.log" 2>&1 &
  first=$!
  if ! wait_for find_window; then
    cat "$scratch/first.log"
    echo "FAILED on X $where: the window never came up"
    failed=1
    return
  fi
  if ! wait_for '[ "$(map_state)" = IsViewable ]'; then
    echo "FAILED on X $where: the window was never mapped"; failed=1
  fi
  size="$(xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')"
  if [ "$size" = 552x293 ]; then
    echo "passed on X $where: client area 552x293"
  else
    echo "FAILED on X $where: client area $size"; failed=1
  fi
  icon="$(xprop -id "$window" _NET_WM_ICON)"
  if grep -q "Icon (128 x 128)" <<<"$icon"; then
    echo "passed on X $where: the window carries its 128 x 128 icon"
  else
    echo "FAILED on X $where: no 128 x 128 _NET_WM_ICON"; failed=1
  fi

  # Another client takes the window off the screen; Qt still counts it as shown.
  # Three rounds: a window manager maps in its own time, and a fault in how
  # the window comes back shows in some rounds only.
  for round in 1 2 3; do
    xdotool windowunmap "$window"
    if ! wait_for '[ "$(map_state)" = IsUnMapped ]'; then
      echo "FAILED on X $where: the window could not be unmapped"; failed=1
    fi
    if "$scratch/TrelixUpDateFW" >"$scratch/second.log" 2>&1; then second=0; else second=$?; fi
    if [ "$second" != 0 ]; then echo "FAILED on X $where: the second start ended with $second"; failed=1; fi
    if wait_for '[ "$(map_state)" = IsViewable ]'; then
      echo "passed on X $where: the second start brought the first window back ($round)"
    else
      echo "FAILED on X $where: the first window stayed off the screen ($round)"; failed=1
      break
    fi
  done
  if [ "$(xwininfo -root -tree | grep -c '"Pexavo Update Firmware"')" != 1 ]; then
    echo "FAILED on X $where: a second window came up"; failed=1
  fi
  kill -TERM "$first" 2>/dev/null && wait "$first" 2>/dev/null || true
  first=""
}

cp -P "$bin/TrelixUpDateFW" "$bin"/*.so* "$scratch/"
run_cases "without a window manager"
run_program "without a window manager" bare

# openbox manages the screen once it has put its check window on the root.
managed() { [[ "$(xprop -root _NET_SUPPORTING_WM_CHECK)" == *"window id"* ]]; }
XDG_CONFIG_HOME="$scratch" XDG_CACHE_HOME="$scratch" openbox --sm-disable >"$scratch/openbox.log" 2>&1 &
manager=$!
if ! wait_for managed; then
  cat "$scratch/openbox.log"
  echo "FAILED on X: openbox did not come up"
  exit 1
fi
run_cases "under openbox"
run_program "under openbox" managed
exit "$failed"
