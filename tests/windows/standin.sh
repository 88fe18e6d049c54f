#!/bin/sh
# The stand-in services for the Windows tests (the standin ctest fixture):
# they run on the build machine and serve the tests under Wine over
# 127.0.0.1. "setup" makes the title the tests download and starts the
# stand-in in the background (its content network also over https, with the
# test certificates in standin-tls), its ports in standin-ports.json of the
# build folder; "cleanup" stops it.
#
# Usage: standin.sh setup|cleanup <source folder> <build folder> <python>
set -eu
action=$1 source=$2 build=$3 python=$4
pidfile=$build/standin.pid
case "$action" in
  setup)
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
    rm -f "$build/standin-ports.json"
    "$python" "$source/tests/fixtures/make_titles.py" "$build/integration_titles" --set av_noedit \
      > "$build/make_titles.log" 2>&1 || { cat "$build/make_titles.log"; exit 1; }
    LMVOD_ACCESS_SECRET=${LMVOD_ACCESS_SECRET:-It5Gr8x} setsid "$python" "$source/tools/standin/lmvod_standin.py" \
      --titles "$build/integration_titles" --ports-file "$build/standin-ports.json" --no-peer \
      --tls-dir "$build/standin-tls" \
      </dev/null > "$build/standin.log" 2>&1 &
    echo $! > "$pidfile"
    i=0
    while [ ! -s "$build/standin-ports.json" ]; do
      i=$((i + 1))
      if [ $i -gt 200 ]; then cat "$build/standin.log"; exit 1; fi
      sleep 0.1
    done
    cat "$build/standin-ports.json"
    ;;
  cleanup)
    if [ -f "$pidfile" ]; then
      kill "$(cat "$pidfile")" 2>/dev/null || true
      rm -f "$pidfile"
    fi
    ;;
esac
