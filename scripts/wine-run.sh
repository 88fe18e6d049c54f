#!/bin/sh
# Runs a Windows program of the windows build under Wine: the emulator that
# ctest puts in front of every test program (CMAKE_CROSSCOMPILING_EMULATOR).
#
# The Wine prefix is the test run's own (LMVOD_WINE_PREFIX, made by
# scripts/wine-prefix.sh as the wine_prefix fixture), Wine's own messages are
# off, and with LMVOD_WINE_XVFB=1 the program runs under a virtual X display
# (xvfb-run -a) when no display is there: without one, Wine makes
# message-only windows but no top-level window, and the peer window is a
# top-level one.
#
# Usage: wine-run.sh program.exe [arguments...]
set -eu
: "${LMVOD_WINE_PREFIX:?LMVOD_WINE_PREFIX names the Wine prefix of the test run}"
WINEPREFIX=$LMVOD_WINE_PREFIX
WINEDEBUG=${LMVOD_WINEDEBUG:--all}
WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
wine=${LMVOD_WINE:-}
if [ -z "$wine" ]; then
  if [ -x /usr/lib/wine/wine64 ]; then wine=/usr/lib/wine/wine64; else wine=wine64; fi
fi
# The run's virtual display, when the prefix's fixture started one.
if [ -z "${DISPLAY:-}" ] && [ -s "$WINEPREFIX.display" ]; then
  DISPLAY=$(cat "$WINEPREFIX.display") XAUTHORITY=$WINEPREFIX.xauth
  export DISPLAY XAUTHORITY
fi
if [ -n "${DISPLAY:-}" ] || [ "${LMVOD_WINE_XVFB:-0}" != 1 ]; then
  exec "$wine" "$@"
fi
exec xvfb-run -a "$wine" "$@"
