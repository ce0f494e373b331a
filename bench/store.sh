#!/usr/bin/env bash
# The store's benchmarks: writing into an image against a plain file, and
# extending a 1 GB image against building it. Each prints its ratio.
#
#   bench/store.sh [FOLDER] [BUILD-DIR]     (defaults: the temp folder, build/linux)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
folder=${1:-${TMPDIR:-/tmp}}
build=${2:-$root/build/linux}
for bench in store_write_bench store_extend_bench; do
  [ -x "$build/bin/$bench" ] || { echo "build first: $build/bin/$bench is missing (PELORIN_BUILD_BENCH=ON)" >&2; exit 2; }
done
"$build/bin/store_write_bench" "$folder"
"$build/bin/store_extend_bench" "$folder"
