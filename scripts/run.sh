#!/usr/bin/env bash
# The main job: sets everything up, builds the component and its tools, and
# runs the offline merge demo: a segmented title made with ffmpeg is joined by
# lmvod-merge with the component's own head merge and checked against the
# movie it was cut from. Exits non-zero when any step or check fails.
#
#   scripts/run.sh [SET]      (default av30: H.264 + AAC in 30 segments)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default
echo "run: built build/default/liblmvoddownload.so and build/default/tools/merge/lmvod-merge"
tools/merge/demo.sh "$PWD/build/default" "${1:-av30}"
