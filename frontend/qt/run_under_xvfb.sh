#!/bin/sh
# Runs a Qt test program on a virtual X server of its own, so the dialog meets a real window
# system: focus, activation, placement and fonts as a desktop gives them. With --wm first, a
# window manager (openbox) frames and places the windows as on a desktop. Without Xvfb (or, with
# --wm, without openbox) the run is skipped (77) and says why. The server and the manager end
# with the run, however it ends.
wm=
if [ "$1" = --wm ]; then wm=openbox; shift; fi
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "skipped: Xvfb is not installed (apt-get install xvfb)"
  exit 77
fi
if [ -n "$wm" ] && { ! command -v "$wm" >/dev/null 2>&1 || ! command -v xprop >/dev/null 2>&1; }; then
  echo "skipped: no window manager to run under (apt-get install openbox x11-utils)"
  exit 77
fi
tmp=$(mktemp -d) || exit 1
xvfb_pid=
wm_pid=
cleanup() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
# The server picks a free display itself and names it once it takes connections.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
i=0
until [ -s "$tmp/display" ]; do
  i=$((i + 1))
  if [ $i -gt 200 ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "Xvfb did not start:"; cat "$tmp/xvfb.log"; exit 1
  fi
  sleep 0.05
done
DISPLAY=:$(head -n 1 "$tmp/display")
export DISPLAY QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
if [ -n "$wm" ]; then
  "$wm" >/dev/null 2>&1 &
  wm_pid=$!
  # Until the manager has taken the screen, windows would come up unmanaged.
  i=0
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
    i=$((i + 1)); [ $i -gt 100 ] && { echo "the window manager did not start"; exit 1; }
    sleep 0.1
  done
fi
"$@"
