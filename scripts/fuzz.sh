#!/usr/bin/env bash
# Runs every fuzz harness of build/fuzz on the corpus for SECONDS seconds each.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
shopt -s nullglob
harnesses=("$root"/build/fuzz/bin/fuzz_*)
if [ ${#harnesses[@]} -eq 0 ]; then
  echo "no fuzz harnesses built"
  exit 0
fi
corpus="$root/tests/fuzz/corpus"
for harness in "${harnesses[@]}"; do
  name=$(basename "$harness")
  work=$(mktemp -d)
  echo "-- $name: ${seconds}s"
  "$harness" -max_total_time="$seconds" -print_final_stats=1 "$work" "$corpus" 2>&1 | tail -n 3
  rm -rf "$work"
done
