#!/usr/bin/env bash
# The main job: sets everything up, builds the component and its tools, and
# runs the demo of what exists so far.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default
echo "run: built build/default/liblmvoddownload.so"
