#!/usr/bin/env bash
# Demo of the segment merge on a real title:
#   1. makes a segmented title with ffmpeg (tests/fixtures/make_titles.py),
#   2. joins its segments with lmvod-merge,
#   3. shows the result with ffprobe and checks it against the source movie.
#
#   tools/merge/demo.sh [BUILD_DIR] [SET]     (defaults: build/default av30)
#
# BUILD_DIR must be a configured build folder; lmvod-merge is built there when
# missing. The title and the merged file go to BUILD_DIR/titles and BUILD_DIR/demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
set_name=${2:-av30}
tool=$build/tools/merge/lmvod-merge

[ -x "$tool" ] || cmake --build "$build" --target lmvod-merge
python3 "$root/tests/fixtures/make_titles.py" "$build/titles" --set "$set_name"

title=$build/titles/$set_name
count=$(find "$title/segments" -name '*.mp4' | wc -l)
segments=()
for ((i = 0; i < count; i++)); do segments+=("$title/segments/$i.mp4"); done

mkdir -p "$build/demo"
out=$build/demo/$set_name.mp4
"$tool" -o "$out" "${segments[@]}"

echo "--- source: $title/source.mp4"
ffprobe -v error -show_entries stream=index,codec_type,codec_name,duration,nb_frames -of compact "$title/source.mp4"
echo "--- merged from $count segments: $out"
ffprobe -v error -show_entries stream=index,codec_type,codec_name,duration,nb_frames -of compact "$out"
python3 "$root/tests/mp4_e2e/verify.py" "$title/source.mp4" "$out" "${segments[@]}"
