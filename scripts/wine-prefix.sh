#!/bin/sh
# The Wine prefix of one test run of the windows build (the ctest fixture
# wine_prefix): "setup" makes it afresh under the build folder, starts one
# virtual X display for the whole run (xvfb-run -a; without a display Wine
# makes no top-level window, and Wine's desktop process keeps the display it
# first met, so every program of the run must meet the same one) and keeps a
# Wine server running for the run, so that each test program starts in well
# under a second; "cleanup" stops both.
#
# Usage: wine-prefix.sh setup|cleanup   (LMVOD_WINE_PREFIX names the prefix)
set -eu
: "${LMVOD_WINE_PREFIX:?LMVOD_WINE_PREFIX names the Wine prefix of the test run}"
export WINEPREFIX=$LMVOD_WINE_PREFIX WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
wineserver=${LMVOD_WINESERVER:-}
if [ -z "$wineserver" ]; then
  if [ -x /usr/lib/wine/wineserver64 ]; then wineserver=/usr/lib/wine/wineserver64
  elif [ -x /usr/lib/wine/wineserver ]; then wineserver=/usr/lib/wine/wineserver
  else wineserver=wineserver; fi
fi
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=wine64
display_file=$WINEPREFIX.display
display_pid=$WINEPREFIX.display.pid
stop_display() {
  if [ -f "$display_pid" ]; then
    kill -- "-$(cat "$display_pid")" 2>/dev/null || kill "$(cat "$display_pid")" 2>/dev/null || true
    rm -f "$display_pid"
  fi
  rm -f "$display_file"
}
case "${1:-}" in
  setup)
    "$wineserver" -k 2>/dev/null || true
    stop_display
    rm -rf "$WINEPREFIX"
    mkdir -p "$(dirname "$WINEPREFIX")"
    start=$(date +%s)
    if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
      setsid xvfb-run -a -f "$WINEPREFIX.xauth" sh -c 'echo "$DISPLAY" > "$0.new" && mv "$0.new" "$0" && exec sleep 86400' \
        "$display_file" </dev/null >/dev/null 2>&1 &
      echo $! > "$display_pid"
      i=0
      while [ ! -s "$display_file" ] && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.1; done
      if [ -s "$display_file" ]; then
        DISPLAY=$(cat "$display_file") XAUTHORITY=$WINEPREFIX.xauth
        export DISPLAY XAUTHORITY
      fi
    fi
    "$wine" wineboot -i >/dev/null 2>&1
    "$wineserver" -w
    # A server that lives for the whole run (it ends on its own after the
    # run's cleanup or when left alone).
    "$wineserver" -p60 </dev/null >/dev/null 2>&1
    # Wine's system processes (services, devices) start with the first
    # program and hold its output open until the server ends: started here,
    # without the run's output, a test's output ends with the test.
    "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
    echo "Wine prefix made in $(( $(date +%s) - start )) s: $WINEPREFIX"
    ;;
  cleanup)
    "$wineserver" -k 2>/dev/null || true
    stop_display
    ;;
  *)
    echo "usage: $0 setup|cleanup" >&2
    exit 2
    ;;
esac
