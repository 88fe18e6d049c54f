#!/usr/bin/env bash
# The main job: a real download with the command-line host, interrupted and
# resumed.
#   1. sets everything up and builds (scripts/setup.sh),
#   2. makes a segmented title with ffmpeg and starts the stand-in
#      accelerator and content network over it,
#   3. downloads the title with lmvod-download, showing its progress, and
#      interrupts it with SIGINT once half of the media bytes have been sent,
#   4. runs the same command again, which resumes and fetches only the rest,
#   5. checks the finished file against the source movie (full decode,
#      identical packets),
#   6. downloads a plain link the same way,
#   7. stops the stand-in, says what happened and removes its scratch files.
# Exits non-zero when any step or check fails.
#
#   scripts/run.sh [SET]      (default av30: H.264 + AAC in 30 segments)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
set_name=${1:-av30}

scripts/setup.sh default
build=$root/build/default
cli=$build/lmvod-download

work=$(mktemp -d /tmp/lmvod-run.XXXXXX)
standin_pid=
cleanup() {
  if [[ -n $standin_pid ]]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf '\nrun: %s\n' "$*"; }

say "making the segmented title '$set_name' with ffmpeg"
python3 tests/fixtures/make_titles.py "$build/titles" --set "$set_name"

# The stand-in and the component share the access secret; this one is made
# for this run only and never shown.
LMVOD_ACCESS_SECRET=$(python3 -c 'import secrets, string; a = string.ascii_letters + string.digits; print("".join(secrets.choice(a) for _ in range(7)))')
export LMVOD_ACCESS_SECRET
python3 tools/standin/lmvod_standin.py --titles "$build/titles" --ports-file "$work/ports.json" \
  --peer-name "MeshKeeper_run$$" --exit-with-parent >"$work/standin.log" 2>&1 &
standin_pid=$!
for _ in $(seq 200); do [[ -f $work/ports.json ]] && break; sleep 0.05; done
[[ -f $work/ports.json ]] || { cat "$work/standin.log" >&2; echo "run: the stand-in did not start" >&2; exit 1; }
port() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$work/ports.json" "$1"; }
ruvo=$(port ruvo); control=$(port control); cdn=$(port cdn)
ctl() { curl -sf "$@"; }
url=http://127.0.0.1:$control

# Bytes of kind $1 the accelerator has sent since the record was reset.
sent() {
  ctl "$url/requests?server=ruvo" | python3 -c '
import json, sys
print(sum(r.get("body_bytes_sent") or 0 for r in json.load(sys.stdin)["requests"] if r.get("kind") == sys.argv[1]))' "$1"
}
ctl "$url/play/$set_name" >"$work/play.json"
media=$(python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); print(sum(s["size"] - s["head_length"] for s in d["segments"]))' "$work/play.json")
segments=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["segments"]))' "$work/play.json")

save=$work/$set_name.mp4
command=("$cli" --port "$ruvo" --play-info "$url/play/$set_name" "lmvoddownload://$set_name" "$save")

# A local transfer ends in a blink; the accelerator is paced so that the
# interruption lands in the middle.
ctl -X POST -d '{"kind": "rate", "bytes_per_second": 40000, "match": "play"}' "$url/faults" >/dev/null
# And it holds inside the segment after the middle one, so that however slow
# this machine is, the download is still running when half the media bytes
# have been sent.
ctl -X POST -d "{\"kind\": \"stall\", \"seconds\": 60, \"after_bytes\": 1000, \"match\": \"play\", \"segment\": $((segments / 2 + 1))}" "$url/faults" >/dev/null
say "downloading lmvoddownload://$set_name ($segments segments); Ctrl-C will come at half of the $media media bytes"
echo "\$ lmvod-download --port $ruvo --play-info $url/play/$set_name lmvoddownload://$set_name $save"
"${command[@]}" &
cli_pid=$!
while (($(sent play) < media / 2)); do
  kill -0 "$cli_pid" 2>/dev/null || { echo "run: the download ended before the interruption" >&2; exit 1; }
  sleep 0.05
done
kill -INT "$cli_pid"
status=0; wait "$cli_pid" || status=$?
first=$(sent play)
[[ $status -eq 130 ]] || { echo "run: expected exit status 130 (interrupted), got $status" >&2; exit 1; }
[[ -f $save.lmd && -f $save.lmd.cfg ]] || { echo "run: the partial file or its resume record is missing" >&2; exit 1; }

say "running the same command again: it resumes"
ctl -X POST "$url/faults/reset" >/dev/null
ctl -X POST "$url/requests/reset" >/dev/null
"${command[@]}"
second=$(sent play)
heads_again=$(sent headonly)
[[ ! -e $save.lmd && ! -e $save.lmd.cfg ]] || { echo "run: side files left behind" >&2; exit 1; }
((second < media)) || { echo "run: the second run fetched everything again ($second bytes)" >&2; exit 1; }

say "checking $save against the source movie"
python3 tests/mp4_e2e/verify.py "$build/titles/$set_name/source.mp4" "$save"

plain_link=http://127.0.0.1:$cdn/$set_name/source.mp4
plain_save=$work/plain.mp4
say "downloading a plain link"
echo "\$ lmvod-download --port $ruvo $plain_link $plain_save"
"$cli" --port "$ruvo" "$plain_link" "$plain_save"
cmp "$plain_save" "$build/titles/$set_name/source.mp4"

kill "$standin_pid"; wait "$standin_pid" 2>/dev/null || true; standin_pid=

size=$(stat -c %s "$save")
cat <<SUMMARY

run: what happened
  - made the title '$set_name' with ffmpeg: $segments MP4 segments, $media media bytes
  - lmvod-download was interrupted with SIGINT after the accelerator had sent $first of them (exit 130);
    the partial file and its resume record stayed
  - the same command resumed and fetched only $second bytes more ($heads_again bytes of segment heads again)
  - $set_name.mp4 ($size bytes) decodes fully and has exactly the source movie's packets
  - a plain link came down byte-identical to its source
  - the stand-in is stopped and the scratch folder removed
SUMMARY
