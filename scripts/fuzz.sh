#!/usr/bin/env bash
# Runs every fuzz harness of build/fuzz on its corpus for SECONDS seconds each:
# the store's two harnesses share tests/fuzz/corpus/store, any other harness
# fuzz_NAME runs on tests/fuzz/corpus/NAME.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
shopt -s nullglob
harnesses=("$root"/build/fuzz/bin/fuzz_*)
if [ ${#harnesses[@]} -eq 0 ]; then
  echo "no fuzz harnesses built"
  exit 0
fi
for harness in "${harnesses[@]}"; do
  name=$(basename "$harness")
  case "$name" in
    fuzz_reader | fuzz_create_base) corpus="$root/tests/fuzz/corpus/store" ;;
    *) corpus="$root/tests/fuzz/corpus/${name#fuzz_}" ;;
  esac
  work=$(mktemp -d)
  echo "-- $name: ${seconds}s"
  "$harness" -max_total_time="$seconds" -print_final_stats=1 "$work" "$corpus" 2>&1 | tail -n 3
  rm -rf "$work"
done
