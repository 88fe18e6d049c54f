#!/usr/bin/env bash
# Runs every libFuzzer target of build/fuzz for a fixed time each.
#
#   scripts/run-fuzz.sh [SECONDS]    (default 30)
#
# Seeds come from fuzz/corpus/<target>/ when that folder exists; the working
# corpus lives in build/fuzz/corpus/<target>/. Fails when a target fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
status=0
found=0
for exe in build/fuzz/fuzz/fuzz_*; do
  [[ -x $exe && -f $exe ]] || continue
  found=$((found + 1))
  name=$(basename "$exe")
  work=build/fuzz/corpus/$name
  mkdir -p "$work"
  seeds=()
  [[ -d fuzz/corpus/$name ]] && seeds=("fuzz/corpus/$name")
  echo "fuzz: $name for ${seconds}s"
  if ! "$exe" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="build/fuzz/$name-" "$work" "${seeds[@]}" \
        >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz: $name FAILED; tail of build/fuzz/$name.log:" >&2
    tail -n 40 "build/fuzz/$name.log" >&2
    status=1
  else
    grep -E 'stat::number_of_executed_units' "build/fuzz/$name.log" | sed "s/^/fuzz: $name /"
  fi
done
if ((found == 0)); then
  echo "fuzz: no targets in build/fuzz/fuzz/ (build the fuzz preset first)" >&2
  exit 1
fi
exit $status
