#!/usr/bin/env bash
# The offline merge demo: sets everything up, builds the component and its
# tools, and joins a segmented title made with ffmpeg with lmvod-merge (the
# component's own head merge), then checks it against the movie it was cut
# from. Exits non-zero when any step or check fails.
#
#   scripts/merge-demo.sh [SET]      (default av30: H.264 + AAC in 30 segments)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default
echo "merge-demo: built build/default/liblmvoddownload.so and build/default/tools/merge/lmvod-merge"
tools/merge/demo.sh "$PWD/build/default" "${1:-av30}"
