#!/bin/sh
# The Wine prefix of one test run of the windows build (the ctest fixture
# wine_prefix): "setup" makes it afresh under the build folder and keeps a
# Wine server running for the run, so that each test program starts in well
# under a second; "cleanup" stops that server.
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
case "${1:-}" in
  setup)
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    mkdir -p "$(dirname "$WINEPREFIX")"
    start=$(date +%s)
    "$wine" wineboot -i >/dev/null 2>&1
    "$wineserver" -w
    # A server that lives for the whole run (it ends on its own after the
    # run's cleanup or when left alone).
    "$wineserver" -p60 </dev/null >/dev/null 2>&1
    echo "Wine prefix made in $(( $(date +%s) - start )) s: $WINEPREFIX"
    ;;
  cleanup)
    "$wineserver" -k 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 setup|cleanup" >&2
    exit 2
    ;;
esac
