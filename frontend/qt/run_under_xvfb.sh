#!/bin/sh
# Runs a Qt test program on a virtual X server, so the dialog meets a real window system: focus,
# activation, placement and fonts as a desktop gives them. Without Xvfb the run is skipped (77)
# and says why.
if ! command -v xvfb-run >/dev/null 2>&1 || ! command -v Xvfb >/dev/null 2>&1; then
  echo "skipped: Xvfb is not installed (apt-get install xvfb xauth)"
  exit 77
fi
exec env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
